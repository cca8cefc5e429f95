# The gateway of `nura web` exists only in builds of the nura tool with Boost.Beast; its tests
# start `nura sim` as a child process. The browser tests (Node, playwright-core, Debian's
# chromium) run as ctest tests labelled `browser`; the page's own unit tests (Node's test
# runner) and its ESLint check are labelled `page`.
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

# The page's pure modules under Node's test runner, and ESLint over the page, its Node tests and
# scripts, and the VS Code extension (a devDependency of tools/web: npm ci there).
add_test(NAME web/page COMMAND ${NURA_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/page/compute.test.mjs
  ${CMAKE_CURRENT_LIST_DIR}/page/operations.test.mjs)
set_tests_properties(web/page PROPERTIES LABELS page TIMEOUT 120)
set(NURA_ESLINT ${PROJECT_SOURCE_DIR}/tools/web/node_modules/eslint/bin/eslint.js)
if(EXISTS ${NURA_ESLINT})
  add_test(NAME web/lint
    COMMAND ${NURA_NODE} ${NURA_ESLINT} --config tools/web/eslint.config.mjs --max-warnings 0
            tools/web/page tools/web/demo.mjs tools/web/eslint.config.mjs tests/web bench/webinspector_page.mjs
            tools/vscode/extension.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(web/lint PROPERTIES LABELS page TIMEOUT 120)
else()
  message(STATUS "ESLint is not in tools/web/node_modules (npm ci there): the page's JavaScript check is left out")
endif()
