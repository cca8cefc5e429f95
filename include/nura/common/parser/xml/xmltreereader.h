#pragma once
// Small reading helpers over node trees: required and optional child elements,
// and the path of element names that leads to a node (for error reports).
#include <nura/common/export.h>
#include <nura/common/parser/xml/xmlnode.h>

#include <sstream>

namespace NURA { namespace Common { namespace Parser { namespace XML {

// `out` becomes the next child of `parent` when it has this name and is an
// element node (type 2 or 0), else null. A missing element is reported with
// PrintTagNameError and gives false.
NURA_API bool ReadNodeElementsReq(XMLNodeElements*& out, XMLNodeElements* parent, const char* name);
// The same without the report; returns whether the element was found.
NURA_API bool ReadNodeElementsOpt(XMLNodeElements*& out, XMLNodeElements* parent, const char* name);

// Report a missing element or attribute `name` below `node` as a debug error
// entry on the library's "Common" reporter, naming the path to the node.
NURA_API void PrintTagNameError(const XMLNode* node, const char* name);
NURA_API void PrintAttribNameError(const XMLNode* node, const char* name);

// Sets the stream's text to the names from the root down to `node`, each in
// single quotes, joined by "->": 'root'->'child'->'node'.
NURA_API void CreateNamedNodeHierarchy(std::stringstream& out, const XMLNode* node);

}}}}  // namespace NURA::Common::Parser::XML
