# The reference parsers the XML parser is measured against, in the same binary.
find_package(LibXml2 REQUIRED)
find_package(pugixml REQUIRED)
find_package(tinyxml2 REQUIRED)
target_link_libraries(${target} PRIVATE LibXml2::LibXml2 pugixml tinyxml2::tinyxml2)
