# libxml2 reads the generated documents of the differential test.
nura_use_reference(${target} LibXml2 LINK LibXml2::LibXml2 SOURCES differential_test.cpp)
