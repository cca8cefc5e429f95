/*
 * Supplies the fixture and XML builders that the parser tests share. SetUp starts reflection
 * before anything needs a datatype id, then builds the registrar, a FunctionEnvironment over its
 * declarations, an accessor that hands the registrar to each evaluation, and a resolver that finds
 * host variables by address. TearDown frees these in reverse order and closes reflection last. A
 * test writes XML text with the inline builders; xml turns it into elements, parse hands them to
 * Expression::parse, and eval or evalUntyped reads the result through the accessor. Tree owns each
 * parsed node, while every XML parser stays alive until TearDown.
 */
#pragma once
// Shared pieces of the formula parser tests: a fixture that parses XML text into
// formula trees (with host variables at fixed addresses, a function catalogue and
// a registrar) and evaluates them.
#include "support/library_fixture.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <memory>
#include <string>
#include <vector>

namespace parsetest {

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;
using Parser::XML::XMLNodeElements;
using Parser::XML::XMLParser;
using Reflection::ReflectionInterface;
using Reflection::Function::FunctionRegistrar;
using Text = BasicString<char>;

// Parsed nodes are freed with plain delete, the same way the tests free nodes by hand.
struct NodeDeleter {
    void operator()(MathValue* node) const { delete node; }
};
using Tree = std::unique_ptr<MathValue, NodeDeleter>;

// Gives every evaluation the test's registrar.
class RegistrarAccessor : public VariableAccessor {
public:
    // The registrar is borrowed; the fixture deletes it.
    explicit RegistrarAccessor(FunctionRegistrar* registrar) : m_registrar(registrar) {}
    FunctionRegistrar* getFunctionRegistrar() const override { return m_registrar; }

private:
    FunctionRegistrar* m_registrar;
};

class ParseTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        nuratest::LibraryTest::SetUp();
        ReflectionInterface::init();
        alloc = Library::getDebugAlloc();
        // Made with placement new from alloc and deleted in TearDown; the environment and accessor
        // below keep pointers to it.
        registrar = new (alloc) FunctionRegistrar(alloc);
        functions.reset(new FunctionEnvironment(registrar->getFunctionDeclarations(), registrar, alloc));
        accessor.reset(new RegistrarAccessor(registrar));
        resolver.reset(new AddressVariableResolver(alloc));
    }
    // Everything that points at the registrar goes before it, and alloc and reflection are
    // released only after the objects built from them.
    void TearDown() override {
        error.message.clear();  // its text lives on library memory
        error.message.shrink_to_fit();
        resolver.reset();
        accessor.reset();
        functions.reset();
        delete registrar;
        parsers.clear();
        alloc.reset();
        ReflectionInterface::close();
        nuratest::LibraryTest::TearDown();
    }

    // The root element of `text` (the tree lives as long as the test).
    XMLNodeElements* xml(const std::string& text) {
        // A new parser for each call, kept in parsers, so elements from earlier calls stay valid
        // until TearDown.
        parsers.emplace_back(new (Library::getTempAlloc()) XMLParser());
        std::vector<char> buffer(text.begin(), text.end());
        XMLNodeElements* root = nullptr;
        try {
            root = parsers.back()->parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
        } catch (Exceptions::Exception* e) {
            ADD_FAILURE() << "test XML does not parse: " << e->getMessage().c_str();
            delete e;
        }
        return root;
    }

    // Parses the formula; `error` keeps the message.
    Tree parse(const std::string& text, bool topLevel = false) {
        XMLNodeElements* root = xml(text);
        // Malformed test XML gives an empty tree, already reported by xml.
        if (!root) return Tree();
        return Tree(Expression::parse(root, resolver.get(), functions.get(), alloc, error, topLevel));
    }
    // Parses text that must fail and returns the message.
    std::string failure(const std::string& text) {
        // Cleared so the returned text belongs to this parse only.
        error.message = "";
        Tree tree = parse(text);
        EXPECT_EQ(tree.get(), nullptr) << text;
        // Copied into a std::string, independent of the message's own storage.
        return error.message.c_str();
    }

    template <typename T>
    T eval(const Tree& tree) {
        // A node of another type records a test failure and gives T{}, so false or 0 rather than a
        // crash.
        TypedMathValue<T>* typed = dynamic_cast<TypedMathValue<T>*>(tree.get());
        EXPECT_NE(typed, nullptr);
        T out{};
        if (typed) typed->evaluate(out, accessor.get());
        return out;
    }
    // Evaluates any node through its untyped evaluation into a T.
    template <typename T>
    T evalUntyped(const Tree& tree) {
        T out{};
        // No type check is made, so the caller must pick a T that matches the node's datatype.
        tree->evaluateUntyped(&out, accessor.get());
        return out;
    }
    Reflection::Datatype::DatatypeID idOf(const char* name) {
        return ReflectionInterface::getDatatypeManager()->getDatatypeID(Text(name));
    }

    SharedPtr<Memory::Allocator> alloc;
    FunctionRegistrar* registrar = nullptr;
    std::unique_ptr<FunctionEnvironment> functions;
    std::unique_ptr<RegistrarAccessor> accessor;
    std::unique_ptr<AddressVariableResolver> resolver;
    std::vector<std::unique_ptr<XMLParser>> parsers;
    Expression::ErrorMsg error;
};

// XML of the dialect.
inline std::string value(const char* type, const char* literal, const char* tag = "e") {
    return std::string("<") + tag + " datatype=\"" + type + "\" expressiontype=\"value\"><value>" + literal +
           "</value></" + tag + ">";
}
inline std::string variable(const char* type, const char* name, const char* tag = "e") {
    return std::string("<") + tag + " datatype=\"" + type + "\" expressiontype=\"variable\"><name>" + name +
           "</name></" + tag + ">";
}
// `lhs` and `rhs` are expressions written with the tag "e"; they are retagged.
inline std::string retag(std::string expression, const char* tag) {
    // Keeps everything from the first space, which holds the attributes, up to the last "</", the
    // outer closing tag, and wraps it in the new tag: <e datatype="Integer32"
    // expressiontype="value"><value>1</value></e> becomes <lhs datatype="Integer32"
    // expressiontype="value"><value>1</value></lhs>. The input must have an attribute and end with
    // its closing tag.
    const std::size_t open = expression.find(' ');
    const std::size_t close = expression.rfind("</");
    return std::string("<") + tag + expression.substr(open, close - open) + "</" + tag + ">";
}
inline std::string binary(const char* type, const char* op, const std::string& lhs, const std::string& rhs) {
    // Operands are given in "e" form and retagged as lhs and rhs, in that order.
    return std::string("<e datatype=\"") + type + "\" expressiontype=\"binaryoperator\" operatortype=\"" + op + "\">" +
           retag(lhs, "lhs") + retag(rhs, "rhs") + "</e>";
}
inline std::string notOf(const std::string& operand) {
    // The operand becomes the value child of a Boolean not node.
    return "<e datatype=\"Boolean\" expressiontype=\"unaryoperator\" operatortype=\"not\">" + retag(operand, "value") +
           "</e>";
}
inline std::string call(const char* type, const char* name, const std::vector<std::string>& arguments) {
    std::string text = std::string("<e datatype=\"") + type + "\" expressiontype=\"function\"><functionname>" + name +
                       "</functionname><argumentlist>";
    // Each argument is retagged as argument; an empty vector gives an empty argumentlist.
    for (const std::string& a : arguments) text += retag(a, "argument");
    return text + "</argumentlist></e>";
}
inline std::string member(const char* type, const std::string& object, const char* name,
                          const std::vector<std::string>& arguments) {
    std::string text = std::string("<e datatype=\"") + type + "\" expressiontype=\"memberfunction\">" +
                       retag(object, "value") + "<functionname>" + name + "</functionname><argumentlist>";
    for (const std::string& a : arguments) text += retag(a, "argument");
    return text + "</argumentlist></e>";
}

}  // namespace parsetest
