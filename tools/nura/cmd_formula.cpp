// `nura formula eval FILE [NAME=VALUE...]`: parses the formula in FILE (its root
// element is the expression), gives its variables the values named on the command
// line and prints the result.
#include "command.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;
using Parser::XML::XMLNodeElements;
using Parser::XML::XMLParser;
using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;
using Text = BasicString<char>;

namespace {

// Functions every formula of the tool may call.
float fmin2(float a, float b) { return a < b ? a : b; }
float fmax2(float a, float b) { return a > b ? a : b; }
float fsqrt(float v) { return std::sqrt(v); }
int iabs(int v) { return v < 0 ? -v : v; }

// Variables get their storage when the formula first names them; their datatype
// is the one the formula declares.
class ToolResolver : public VariableResolver {
public:
    struct Variable {
        const DatatypeBase* type;
        void* value;
        bool set;
    };

    explicit ToolResolver(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator) {}
    ~ToolResolver() override {
        for (auto& entry : m_variables) entry.second.type->deleteValue(entry.second.value, m_allocator);
    }

    MathValue* resolveVariable(XMLNodeElements* element, ExpressionBase::ErrorMsg& error) override {
        const char* name = nullptr;
        if (!element->getNextText(name, "name")) {
            error.message = Text("variable expression without a name");
            return nullptr;
        }
        Text typeName(element->getAttributeString("datatype"));
        XMLParser::convertSpecialCharacters(typeName);
        const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
        const DatatypeBase* type = types->getDatatype(typeName);
        if (!type) {
            error.message = Text("expression is of unknown datatype: ") + typeName;
            return nullptr;
        }
        auto found = m_variables.find(name);
        if (found == m_variables.end()) {
            void* value = type->createDefaultValue(m_allocator);
            found = m_variables.emplace(name, Variable{type, value, false}).first;
        } else if (found->second.type != type) {
            error.message = Text("variable \"") + name + "\" is used with two datatypes: \"" +
                            found->second.type->getName() + "\" and \"" + typeName + "\"";
            return nullptr;
        }
        return makeAddressVariable(type->getDatatypeID(), found->second.value, Text(name), m_allocator);
    }

    MathValue* resolveConstant(XMLNodeElements* element, ExpressionBase::ErrorMsg& error) override {
        const char* name = "";
        element->getNextText(name, "name");
        error.message = Text("unknown constant: ") + name;
        return nullptr;
    }

    std::map<std::string, Variable>& variables() { return m_variables; }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    std::map<std::string, Variable> m_variables;
};

class ToolAccessor : public VariableAccessor {
public:
    explicit ToolAccessor(Reflection::Function::FunctionRegistrar* registrar) : m_registrar(registrar) {}
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return m_registrar; }

private:
    Reflection::Function::FunctionRegistrar* m_registrar;
};

// ---- printing values ----

std::string number(double v, bool single) {
    char buffer[64];
    const std::to_chars_result r = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(v))
                                          : std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

std::string utf8(const BasicString<wchar_t>& text) {
    std::string out;
    for (wchar_t wc : text) {
        const unsigned long c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

template <typename T>
std::string show(const T& v) {
    if constexpr (std::is_same<T, bool>::value)
        return v ? "true" : "false";
    else if constexpr (std::is_same<T, float>::value)
        return number(v, true);
    else if constexpr (std::is_same<T, double>::value)
        return number(v, false);
    else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value)
        return std::to_string(static_cast<long long>(v));
    else if constexpr (std::is_integral<T>::value)
        return std::to_string(static_cast<unsigned long long>(v));
    else if constexpr (std::is_same<T, Text>::value)
        return v.c_str();
    else if constexpr (std::is_same<T, BasicString<wchar_t>>::value)
        return utf8(v);
    else
        return std::string();
}
template <typename X>
std::string show(const Math::Vec2<X>& v) {
    return "(" + show(v.x) + "," + show(v.y) + ")";
}
template <typename X>
std::string show(const Math::Vec3<X>& v) {
    return "(" + show(v.x) + "," + show(v.y) + "," + show(v.z) + ")";
}
template <typename X>
std::string show(const Container::Vector<X>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ";";
        out += show(static_cast<X>(items[i]));
    }
    return out + "]";
}

template <typename... T>
struct TypeList {};

template <typename T, typename... Rest>
bool showAs(const DatatypeManager& types, DatatypeID id, const void* value, std::string& out, TypeList<T, Rest...>) {
    if (types.getDatatypeIDOf<T>() == id) {
        out = show(*static_cast<const T*>(value));
        return true;
    }
    if constexpr (sizeof...(Rest) > 0)
        return showAs(types, id, value, out, TypeList<Rest...>());
    else
        return false;
}

template <typename... T>
using WithContainers = TypeList<T..., Container::Vector<T>...>;

std::string format(DatatypeID id, const void* value) {
    using V2f = Math::Vec2<float>;
    using V2d = Math::Vec2<double>;
    using V2i = Math::Vec2<int>;
    using V2u = Math::Vec2<unsigned int>;
    using V3f = Math::Vec3<float>;
    using V3d = Math::Vec3<double>;
    using V3i = Math::Vec3<int>;
    using V3u = Math::Vec3<unsigned int>;
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    std::string out;
    if (showAs(types, id, value, out,
               WithContainers<bool, signed char, short, int, long long, unsigned char, unsigned short, unsigned int,
                              unsigned long long, float, double, V2f, V2d, V2i, V2u, V3f, V3d, V3i, V3u, Text,
                              BasicString<wchar_t>>()))
        return out;
    return "<value of " + std::string(types.getDatatypeName(id).c_str()) + ">";
}

// ---- eval ----

bool readFile(const std::string& file, std::vector<char>& out) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

int evaluate(const std::string& file, const std::vector<std::string>& assignments) {
    std::vector<char> text;
    if (!readFile(file, text)) {
        std::printf("%s: cannot be read\n", file.c_str());
        return 1;
    }
    const SharedPtr<Memory::Allocator>& alloc = Library::getTempAlloc();
    XMLParser* parser = new (alloc) XMLParser();
    Reflection::Function::FunctionRegistrar* registrar = new (alloc) Reflection::Function::FunctionRegistrar(alloc);
    registrar->registerFunction(Text("min"), &fmin2);
    registrar->registerFunction(Text("max"), &fmax2);
    registrar->registerFunction(Text("sqrt"), &fsqrt);
    registrar->registerFunction(Text("abs"), &iabs);
    int status = 0;
    {
        ToolResolver resolver(alloc);
        ToolAccessor accessor(registrar);
        FunctionEnvironment functions(registrar->getFunctionDeclarations(), registrar, alloc);
        MathValue* tree = nullptr;
        try {
            XMLNodeElements* root = parser->parseBuffer(text.data(), static_cast<unsigned int>(text.size()), false);
            Expression::ErrorMsg error;
            tree = Expression::parse(root, &resolver, &functions, alloc, error, true);
            if (!tree) {
                std::printf("%s\n", error.message.empty() ? "the formula cannot be parsed" : error.message.c_str());
                status = 1;
            }
        } catch (Exceptions::Exception* e) {
            unsigned int line = 0, row = 0;
            parser->getError(line, row);
            std::printf("%s:%u:%u: %s\n", file.c_str(), line, row, e->getMessage().c_str());
            delete e;
            status = 1;
        }
        for (std::size_t i = 0; status == 0 && i < assignments.size(); ++i) {
            const std::string& a = assignments[i];
            const std::size_t eq = a.find('=');
            auto found =
                eq == std::string::npos ? resolver.variables().end() : resolver.variables().find(a.substr(0, eq));
            if (eq == std::string::npos) {
                std::printf("not a NAME=VALUE assignment: %s\n", a.c_str());
                status = 2;
            } else if (found == resolver.variables().end()) {
                std::printf("the formula has no variable: %s\n", a.substr(0, eq).c_str());
                status = 1;
            } else {
                const DatatypeBase* type = found->second.type;
                void* value = type->createValueFromString(Text(a.substr(eq + 1)), alloc);
                if (!value) {
                    std::printf("cannot read \"%s\" as %s\n", a.substr(eq + 1).c_str(), type->getName().c_str());
                    status = 1;
                } else {
                    type->assignValue(value, found->second.value);
                    type->deleteValue(value, alloc);
                    found->second.set = true;
                }
            }
        }
        for (auto& entry : resolver.variables()) {
            if (status == 0 && !entry.second.set) {
                std::printf("variable without a value: %s\n", entry.first.c_str());
                status = 1;
            }
        }
        if (status == 0) {
            const DatatypeID type = tree->getDatatypeID();
            const DatatypeBase* datatype = Reflection::ReflectionInterface::getDatatypeManager()->getDatatype(type);
            if (!datatype) {
                tree->evaluateUntyped(nullptr, &accessor);
                std::printf("(no value)\n");
            } else {
                void* result = datatype->createDefaultValue(alloc);
                tree->evaluateUntyped(result, &accessor);
                std::printf("%s\n", format(type, result).c_str());
                datatype->deleteValue(result, alloc);
            }
        }
        delete tree;
    }
    delete registrar;
    delete parser;
    return status;
}

int runFormula(const nuratool::Args& args) {
    if (args.size() < 2 || args[0] != "eval") {
        std::fprintf(stderr, "usage: nura formula eval FILE [NAME=VALUE...]\n");
        return 2;
    }
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    int status = 1;
    try {
        status = evaluate(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    } catch (Exceptions::Exception* e) {
        std::printf("%s\n", e->getMessage().c_str());
        delete e;
    }
    std::fflush(stdout);
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
    return status;
}

int demoFormula(const nuratool::Args&) {
    const std::string dir = nuratool::dataDirectory() + "/formula/";
    int failures = 0;
    auto step = [&](const char* file, std::vector<std::string> values, int expected) {
        std::string shown;
        for (const std::string& v : values) shown += " " + v;
        std::printf("$ nura formula eval <data>/formula/%s%s\n", file, shown.c_str());
        std::fflush(stdout);
        std::vector<std::string> args{"eval", dir + file};
        args.insert(args.end(), values.begin(), values.end());
        const int status = runFormula(args);
        std::printf("(exit status %d)\n", status);
        if (status != expected) ++failures;
    };
    step("breakpoint.xml", {"hp=4", "distance=7.25", "state=0"}, 0);   // true
    step("breakpoint.xml", {"hp=40", "distance=7.25", "state=0"}, 0);  // false
    step("arithmetic.xml", {"damage=-5", "armor=2"}, 0);               // (-15 - 2) / 2 = -8
    step("vector.xml", {"position=(1,2,3)", "velocity=(0.5,0.5,-1)"}, 0);
    step("distance.xml", {"offset=3 4", "range=5"}, 0);  // member function GetLength
    step("inventory.xml", {"items=[3;5;8]"}, 0);
    step("breakpoint.xml", {"hp=4", "distance=7.25"}, 1);  // state has no value
    step("mismatch.xml", {}, 1);                           // Integer32 + Float is refused
    return failures ? 1 : 0;
}

}  // namespace

NURA_TOOL_COMMAND(nuratool::Command{"formula", "formula eval FILE [NAME=VALUE...]  evaluate a formula written in XML",
                                    runFormula, 55, demoFormula});
