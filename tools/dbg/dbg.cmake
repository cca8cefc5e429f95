# The debugger's command line (`nura dbg`) is part of the nura tool, which links the client
# library (its session layer and command table) and nlohmann-json.
file(GLOB NURA_DBG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(nura PRIVATE ${NURA_DBG_SOURCES})
