# The end-to-end tests run the nura tool as a child process and read its JSON answers.
if(TARGET nura)
  target_compile_definitions(${target} PRIVATE NURA_TOOL_PATH="$<TARGET_FILE:nura>")
  add_dependencies(${target} nura)
  if(NOT TARGET nlohmann_json::nlohmann_json)
    find_package(nlohmann_json 3 REQUIRED)
  endif()
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
endif()
# The vocabulary test compares the client library with the library.
include(${PROJECT_SOURCE_DIR}/tests/client/extra.cmake)
