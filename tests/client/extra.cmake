# The client library is built with the tool; a build without the tool compiles its
# sources into the test so that the sanitizer builds still check it.
if(TARGET nura_client)
  target_link_libraries(${target} PRIVATE nura_client)
else()
  file(GLOB NURA_CLIENT_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/client/*.cpp)
  target_sources(${target} PRIVATE ${NURA_CLIENT_TEST_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
endif()
