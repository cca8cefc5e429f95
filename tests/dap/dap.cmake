# The tests of `nura dap` (Node, with the Debug Adapter Protocol test client) and the packaging
# of the VS Code extension run as ctest tests labelled `dap` in builds of the nura tool.
if(NOT TARGET nura)
  return()
endif()
find_program(NURA_NODE node)
find_program(NURA_NPM npm)
if(NOT NURA_NODE OR NOT NURA_NPM)
  if(NURA_REQUIRE_REFERENCES)
    message(FATAL_ERROR "node and npm are needed for the nura dap tests (scripts/setup.sh test installs them)")
  endif()
  message(STATUS "node or npm not found: the nura dap tests and the VS Code extension package are skipped "
                 "(install nodejs and npm)")
  return()
endif()
add_test(NAME dap/adapter
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh adapter ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/dap/tests
          $<TARGET_FILE:nura> ${PROJECT_BINARY_DIR}/dap/vscode/nura-debug.vsix)
add_test(NAME dap/vsix
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run.sh vsix ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/dap/vscode)
set_tests_properties(dap/adapter dap/vsix PROPERTIES LABELS dap TIMEOUT 600)
# The adapter's tests check the attributes the packaged extension documents.
set_tests_properties(dap/vsix PROPERTIES FIXTURES_SETUP nura_vsix)
set_tests_properties(dap/adapter PROPERTIES FIXTURES_REQUIRED nura_vsix)
