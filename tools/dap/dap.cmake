# The Debug Adapter Protocol adapter (`nura dap`) is part of the nura tool (which links the
# client library and nlohmann-json). The channel's reads and writes are per system.
file(GLOB NURA_DAP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(nura PRIVATE ${NURA_DAP_SOURCES})
if(WIN32)
  target_sources(nura PRIVATE ${CMAKE_CURRENT_LIST_DIR}/win32/channel.cpp)
  target_link_libraries(nura PRIVATE ws2_32)
else()
  target_sources(nura PRIVATE ${CMAKE_CURRENT_LIST_DIR}/posix/channel.cpp)
endif()
