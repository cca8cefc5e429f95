// Reading helpers over node trees.
#include <nura/common/parser/xml/xmltreereader.h>

#include <nura/common/container/containers.h>
#include <nura/common/debug/log.h>
#include <nura/common/library.h>

#include <string>

namespace NURA { namespace Common { namespace Parser { namespace XML {

// A null parent yields a null out and false, with nothing logged.
bool ReadNodeElementsOpt(XMLNodeElements*& out, XMLNodeElements* parent, const char* name) {
    out = parent ? parent->getNextElements(name) : nullptr;
    return out != nullptr;
}

// Same lookup, but a miss is reported through PrintTagNameError.
bool ReadNodeElementsReq(XMLNodeElements*& out, XMLNodeElements* parent, const char* name) {
    if (ReadNodeElementsOpt(out, parent, name)) return true;
    PrintTagNameError(parent, name);
    return false;
}

// For a node 'c' under 'b' under root 'a', the result is "'a'->'b'->'c'". str() replaces the
// stream's content, and seekp moves the write position to the end so later insertions append
// instead of overwriting from the start.
void CreateNamedNodeHierarchy(std::stringstream& out, const XMLNode* node) {
    // Collected from the node upwards, written from the root down.
    std::string text;
    for (const XMLNode* n = node; n; n = n->getParent()) {
        std::string part = "'" + std::string(n->getName()) + "'";
        text = text.empty() ? part : part + "->" + text;
    }
    out.str(text);
    out.seekp(0, std::ios_base::end);
}

namespace {
void reportMissing(const XMLNode* node, const char* kind, const char* name) {
    // The path is only built when error logging is enabled.
    if (!Debug::isLogged(Debug::DbgErr)) return;
    std::stringstream path;
    CreateNamedNodeHierarchy(path, node);
    BasicString<char> text("XMLTreeReader: Missing ");
    text += kind;
    text += " '";
    text += name ? name : "";
    text += "' in ";
    text += path.str();
    NURA_LOG(Debug::DbgErr, "NURA::Common::Parser::XML::PrintTagNameError", text);
}
}  // namespace

void PrintTagNameError(const XMLNode* node, const char* name) { reportMissing(node, "element", name); }
void PrintAttribNameError(const XMLNode* node, const char* name) { reportMissing(node, "attribute", name); }

}}}}  // namespace NURA::Common::Parser::XML
