// Conditions written as text, translated by the library's text translator with
// the datatypes of the object type's variables, and the library's lifetime for
// a tool.
#include "client/client.h"

#include <nura/common/interface.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/reflection/reflectioninterface.h>

namespace NuraClient {

using NURA::Common::BasicString;
namespace Formula = NURA::Common::Parser::Formula;

bool translateCondition(const TypeInfo& type, const std::string& text, std::string& xml, std::string& error) {
    if (!NURA::Common::Reflection::ReflectionInterface::getDatatypeManager()) {
        error = "the library is not initialised";
        return false;
    }
    Formula::TextVariableTable variables;
    for (const VariableInfo& variable : type.variables) {
        const std::string datatype = conditionDatatype(variable.tag);
        if (!datatype.empty()) variables.addVariable(variable.name.c_str(), datatype.c_str());
    }
    BasicString<char> out;
    Formula::TextTranslator::Error refusal;
    if (!Formula::TextTranslator::translate(text.c_str(), variables, out, refusal, "Boolean")) {
        error = refusal.message.str();
        return false;
    }
    xml = out.str();
    return true;
}

std::string conditionDatatype(std::uint8_t tag) {
    // An array is the server's container of its element's datatype: its elements
    // (inventory[2]) and its size (inventory.Size()) can be used.
    const std::string element = datatypeOfTag(tag);
    if (element.empty() || !isArrayTag(tag)) return element;
    return "Container[" + element + "]";
}

LibraryScope::LibraryScope() {
    NURA::Common::Interface::initLibrary();
    NURA::Common::Reflection::ReflectionInterface::init();
}

LibraryScope::~LibraryScope() {
    NURA::Common::Reflection::ReflectionInterface::close();
    NURA::Common::Interface::closeLibrary();
}

}  // namespace NuraClient
