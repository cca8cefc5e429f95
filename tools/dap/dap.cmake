# The Debug Adapter Protocol adapter (`nura dap`) is part of the nura tool (which links the
# client library and nlohmann-json).
file(GLOB NURA_DAP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(nura PRIVATE ${NURA_DAP_SOURCES})
