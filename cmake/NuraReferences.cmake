# Reference libraries that tests and benchmarks compare the library with.
#
# A plain build needs only a compiler, CMake and Ninja: when a reference library is missing,
# the sources that use it are left out with a configure message. NURA_REQUIRE_REFERENCES=ON
# (the test command sets it) turns a missing reference into a configure error, so CI never
# skips a comparison silently.
#
#   nura_use_reference(<target> <package> [CONFIG] LINK <imported targets...>
#                      [SOURCES <files of the target that need it> | WHOLE_TARGET])
#
# SOURCES are relative to the directory of the calling list file; they are kept out of the
# compile when the package is missing. WHOLE_TARGET takes the target out of the default build
# instead (a benchmark that exists only to compare).
function(nura_use_reference target package)
  cmake_parse_arguments(ARG "CONFIG;WHOLE_TARGET" "" "LINK;SOURCES" ${ARGN})
  set(mode "")
  if(ARG_CONFIG)
    set(mode CONFIG)
  endif()
  if(NURA_REQUIRE_REFERENCES)
    find_package(${package} ${mode} REQUIRED)
  else()
    find_package(${package} ${mode} QUIET)
  endif()
  if(${package}_FOUND)
    target_link_libraries(${target} PRIVATE ${ARG_LINK})
    return()
  endif()
  if(ARG_WHOLE_TARGET)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    message(STATUS "${package} not found: ${target} is not built (NURA_REQUIRE_REFERENCES=ON requires it)")
    return()
  endif()
  foreach(source ${ARG_SOURCES})
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${source} TARGET_DIRECTORY ${target}
      PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  message(STATUS "${package} not found: ${target} is built without ${ARG_SOURCES} "
                 "(NURA_REQUIRE_REFERENCES=ON requires it)")
endfunction()
