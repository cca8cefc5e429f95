# Runs the nura tool as child processes: `nura sim` reads a file that `nura dbg` lends it.
if(TARGET nura)
  target_compile_definitions(${target} PRIVATE NURA_TOOL_PATH="$<TARGET_FILE:nura>")
  add_dependencies(${target} nura)
endif()
