# The gateway of `nura web` exists only in builds of the nura tool with Boost.Beast; its tests
# start `nura sim` as a child process. The browser tests (Node, playwright-core, Debian's
# chromium) run as ctest tests labelled `browser`.
if(NOT TARGET nura_web)
  return()
endif()
target_compile_definitions(${target} PRIVATE NURA_WEB_GATEWAY NURA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(${target} PRIVATE nura_web)
include(${PROJECT_SOURCE_DIR}/tests/tools/extra.cmake)
find_program(NURA_NODE node)
find_program(NURA_CHROMIUM NAMES chromium chromium-browser)
if(NOT NURA_NODE)
  message(STATUS "node not found: the inspector's browser tests are left out")
  return()
endif()
add_test(NAME web/browser
  COMMAND ${NURA_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/browser.test.mjs)
# Without a browser (or playwright-core) the tests say so and count as skipped.
set_tests_properties(web/browser PROPERTIES LABELS browser TIMEOUT 300 SKIP_RETURN_CODE 77
  ENVIRONMENT "NURA_TOOL=$<TARGET_FILE:nura>;NURA_CHROMIUM=${NURA_CHROMIUM};NURA_WEB_MODULES=${PROJECT_SOURCE_DIR}/tools/web/node_modules")
