# libxml2 reads the generated documents of the differential test.
find_package(LibXml2 REQUIRED)
target_link_libraries(${target} PRIVATE LibXml2::LibXml2)
