# Cross-building for Windows from Linux (cmake/toolchains/mingw-w64-x86_64.cmake).
#
# The tools use two header-only libraries, nlohmann-json and Boost (Asio, Beast), which Debian
# installs for the build machine under /usr/include. The cross compiler must not see the rest of
# /usr/include (the build machine's C library), so only those two folders are linked into a
# folder of the build tree and used from there.
if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  return()
endif()
set(NURA_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's header-only libraries are")
set(headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${headers})
foreach(lib boost nlohmann)
  if(EXISTS ${NURA_HOST_INCLUDE}/${lib} AND NOT EXISTS ${headers}/${lib})
    file(CREATE_LINK ${NURA_HOST_INCLUDE}/${lib} ${headers}/${lib} SYMBOLIC)
  endif()
endforeach()
if(EXISTS ${headers}/nlohmann/json.hpp AND NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${headers} INTERFACE_INCLUDE_DIRECTORIES ${headers})
endif()
if(EXISTS ${headers}/boost/beast.hpp)
  set(NURA_BEAST_INCLUDE ${headers})
endif()

# The MinGW runtime (libstdc++, libgcc, winpthread) goes beside the programs, where Windows and
# Wine look for a program's DLLs, and is installed with nura.exe and the DLL.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The MinGW runtime ${dll} was not found (install g++-mingw-w64-x86-64-posix)")
  endif()
  file(COPY ${path} DESTINATION ${PROJECT_BINARY_DIR}/bin)
  install(FILES ${path} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
