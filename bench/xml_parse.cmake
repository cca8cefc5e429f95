# The reference parsers the XML parser is measured against, in the same binary.
nura_use_reference(${target} LibXml2 LINK LibXml2::LibXml2 WHOLE_TARGET)
nura_use_reference(${target} pugixml LINK pugixml WHOLE_TARGET)
nura_use_reference(${target} tinyxml2 LINK tinyxml2::tinyxml2 WHOLE_TARGET)
