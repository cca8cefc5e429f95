# `nura web`, the browser inspector: its gateway (Boost.Beast, header-only, Debian libboost-dev)
# and its page, whose files are embedded in the nura binary so that it works from the install tree.
# The page's one npm package, uPlot, comes from tools/web/node_modules (`npm ci` there;
# scripts/setup.sh does it).
if(NOT NURA_BEAST_INCLUDE)
  find_path(NURA_BEAST_INCLUDE boost/beast.hpp)
endif()
if(NOT NURA_BEAST_INCLUDE)
  if(NURA_REQUIRE_REFERENCES)
    message(FATAL_ERROR "Boost.Beast is needed for nura web (scripts/setup.sh build installs libboost-dev)")
  endif()
  message(STATUS "Boost.Beast not found: nura is built without its web inspector (install libboost-dev)")
  return()
endif()
set(NURA_WEB_DIR ${PROJECT_SOURCE_DIR}/tools/web)
file(GLOB NURA_WEB_PAGE CONFIGURE_DEPENDS ${NURA_WEB_DIR}/page/*)
set(NURA_WEB_EMBED "")
foreach(f ${NURA_WEB_PAGE})
  get_filename_component(name ${f} NAME)
  list(APPEND NURA_WEB_EMBED "/${name}=${f}")
endforeach()
set(NURA_UPLOT ${NURA_WEB_DIR}/node_modules/uplot/dist)
if(EXISTS ${NURA_UPLOT}/uPlot.esm.js)
  list(APPEND NURA_WEB_EMBED "/vendor/uPlot.esm.js=${NURA_UPLOT}/uPlot.esm.js"
                             "/vendor/uPlot.min.css=${NURA_UPLOT}/uPlot.min.css")
elseif(NURA_REQUIRE_REFERENCES)
  message(FATAL_ERROR "uPlot is missing in tools/web/node_modules (run: npm ci --omit=dev --ignore-scripts in tools/web)")
else()
  message(STATUS "uPlot not found in tools/web/node_modules: the inspector's plots are left out "
                 "(npm ci --omit=dev --ignore-scripts in tools/web)")
endif()
set(NURA_WEB_GENERATED ${PROJECT_BINARY_DIR}/web/pagefiles.cpp)
set(NURA_WEB_INPUTS "")
foreach(entry ${NURA_WEB_EMBED})
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND NURA_WEB_INPUTS ${file})
endforeach()
# The list of files goes in a manifest, one "URLPATH=FILE" a line.
string(REPLACE ";" "\n" NURA_WEB_MANIFEST_TEXT "${NURA_WEB_EMBED}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/web/pagefiles.txt CONTENT "${NURA_WEB_MANIFEST_TEXT}\n")
add_custom_command(OUTPUT ${NURA_WEB_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/web/pagefiles.txt -DOUTPUT=${NURA_WEB_GENERATED}
          -P ${NURA_WEB_DIR}/embed.cmake
  DEPENDS ${NURA_WEB_INPUTS} ${NURA_WEB_DIR}/embed.cmake ${PROJECT_BINARY_DIR}/web/pagefiles.txt VERBATIM
  COMMENT "Embedding the inspector's page")
# The gateway is a library of its own so that its tests link it; the formula evaluation of
# the table's filter is the client library's.
add_library(nura_web STATIC ${NURA_WEB_DIR}/gateway.cpp ${NURA_WEB_DIR}/session.cpp ${NURA_WEB_GENERATED})
target_include_directories(nura_web PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_include_directories(nura_web SYSTEM PUBLIC ${NURA_BEAST_INCLUDE})
target_link_libraries(nura_web PUBLIC nura_client nlohmann_json::nlohmann_json Threads::Threads)
target_sources(nura PRIVATE ${NURA_WEB_DIR}/cmd_web.cpp)
target_link_libraries(nura PRIVATE nura_web)
# ThreadSanitizer cannot follow Asio's standalone fences (and GCC refuses them under it). The
# gateway runs its io_context on one thread and hands work to it through posts, which the
# scheduler's mutex orders, so those builds leave the fences out.
if(NURA_SANITIZE MATCHES "thread")
  target_compile_definitions(nura_web PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
# Asio on Windows uses Winsock and its extensions (AcceptEx, ConnectEx).
if(WIN32)
  target_link_libraries(nura_web PUBLIC ws2_32 mswsock)
endif()
