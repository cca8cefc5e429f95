#pragma once
// Helpers of the XML tests: parsing text, catching the library's exceptions as
// text with their place, and flattening trees for comparison.
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmlparser.h>

#include <string>
#include <vector>

namespace xmltest {

using namespace NURA::Common;
using namespace NURA::Common::Parser::XML;

struct Failure {
    std::string type;  // "" when nothing was thrown
    std::string message;
    unsigned int line = 0;
    unsigned int row = 0;
};

template <typename F>
Failure thrown(F f) {
    Failure failure;
    try {
        f();
    } catch (Exceptions::Exception* e) {
        failure.type = e->getName().str();
        failure.message = e->getMessage().str();
        if (auto* p = dynamic_cast<Parser::ParserException*>(e)) {
            failure.line = p->getLine();
            failure.row = p->getRow();
        }
        delete e;
    }
    return failure;
}

// Parses a copy of `text` (kept in `storage`, which must outlive the tree).
inline XMLNodeElements* parseText(XMLParser& parser, std::vector<char>& storage, const std::string& text,
                                  bool copyStrings = false) {
    storage.assign(text.begin(), text.end());
    storage.push_back(0);
    return parser.parseBuffer(storage.data(), static_cast<unsigned int>(storage.size()), copyStrings);
}

// The failure of parsing `text`.
inline Failure parseFailure(const std::string& text) {
    XMLParser parser;
    std::vector<char> storage;
    return thrown([&] { parseText(parser, storage, text); });
}

// A tree as text: name[attr=value,...]{children} or name[...]="text" or name[...]/
inline std::string flatten(const XMLNode* node) {
    std::string out = node->getName();
    if (!node->getAttributes().empty()) {
        out += "[";
        bool first = true;
        for (const XMLAttribute& a : node->getAttributes()) {
            if (!first) out += ",";
            first = false;
            out += std::string(a.name) + "=" + a.value;
        }
        out += "]";
    }
    switch (node->getType()) {
    case XMLNode::NODE_EMPTY: out += "/"; break;
    case XMLNode::NODE_TEXT: out += "=\"" + std::string(node->getText()) + "\""; break;
    default: {
        out += "{";
        bool first = true;
        for (const XMLNode* c = static_cast<const XMLNodeElements*>(node)->getFirstElement(); c;
             c = c->getNextSibling()) {
            if (!first) out += " ";
            first = false;
            out += flatten(c);
        }
        out += "}";
    }
    }
    return out;
}

}  // namespace xmltest
