# Runs `nura sim`, `nura web` and the page in Debian's chromium (playwright-core from tools/web).
if(TARGET nura_web)
  target_compile_definitions(${target} PRIVATE NURA_TOOL_PATH="$<TARGET_FILE:nura>"
    NURA_WEB_BENCH_PAGE="${CMAKE_CURRENT_LIST_DIR}/webinspector_page.mjs")
  add_dependencies(${target} nura)
endif()
