# The end-to-end tests run the nura tool as a child process.
if(TARGET nura)
  target_compile_definitions(${target} PRIVATE NURA_TOOL_PATH="$<TARGET_FILE:nura>")
  add_dependencies(${target} nura)
endif()
