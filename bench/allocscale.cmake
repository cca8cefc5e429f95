# mimalloc is the fast reference. Debian's build replaces malloc/free when it is
# linked, which would make the glibc rows measure mimalloc too; the benchmark
# therefore loads it at run time with local symbol scope and calls mi_malloc and
# mi_free by address.
if(NURA_REQUIRE_REFERENCES)
  find_package(mimalloc REQUIRED)
else()
  find_package(mimalloc QUIET)
  if(NOT mimalloc_FOUND)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    message(STATUS "mimalloc not found: ${target} is not built (NURA_REQUIRE_REFERENCES=ON requires it)")
    return()
  endif()
endif()
get_target_property(NURA_MIMALLOC_LIB mimalloc IMPORTED_LOCATION_RELWITHDEBINFO)
if(NOT NURA_MIMALLOC_LIB)
  get_target_property(NURA_MIMALLOC_LIB mimalloc LOCATION)
endif()
target_compile_definitions(${target} PRIVATE NURA_MIMALLOC_LIBRARY="${NURA_MIMALLOC_LIB}")
target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
