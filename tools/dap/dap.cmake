# The Debug Adapter Protocol adapter (`nura dap`) is part of the nura tool; it reads and
# writes JSON with nlohmann-json (scripts/setup.sh installs it for the build).
find_package(nlohmann_json 3 REQUIRED)
file(GLOB NURA_DAP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(nura PRIVATE ${NURA_DAP_SOURCES})
target_link_libraries(nura PRIVATE nlohmann_json::nlohmann_json)
