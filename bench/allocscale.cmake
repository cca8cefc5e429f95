# mimalloc is the fast reference. Debian's build replaces malloc/free when it is
# linked, which would make the glibc rows measure mimalloc too; the benchmark
# therefore loads it at run time with local symbol scope and calls mi_malloc and
# mi_free by address.
find_package(mimalloc REQUIRED)
get_target_property(NURA_MIMALLOC_LIB mimalloc IMPORTED_LOCATION_RELWITHDEBINFO)
if(NOT NURA_MIMALLOC_LIB)
  get_target_property(NURA_MIMALLOC_LIB mimalloc LOCATION)
endif()
target_compile_definitions(${target} PRIVATE NURA_MIMALLOC_LIBRARY="${NURA_MIMALLOC_LIB}")
target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
