// `nura formula eval FILE [NAME[:TYPE]=VALUE...]`: parses the formula in FILE (its
// root element is the expression), gives its variables the values named on the
// command line and prints the result.
// `nura formula eval --text EXPRESSION [NAME[:TYPE]=VALUE...]` does the same for a
// formula written as text ("hp < 10 and distance > 5.5"), translated into the XML
// dialect with the library's TextTranslator; the assignments name the variables and
// their datatypes (TYPE, or guessed from VALUE: true/false is Boolean, a whole
// number Integer32, another number Float, anything else String).
#include "command.h"

#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/io/filesystem.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/compiledformula.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/parser/xml/xmlnode.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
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
// Registered in evaluate under the name max, with min, sqrt and abs; formulas call these four by
// their registered names, not by their C++ names. When a is not greater than b (including a NaN
// a), b is returned.
float fmax2(float a, float b) { return a > b ? a : b; }
float fsqrt(float v) { return std::sqrt(v); }
int iabs(int v) { return v < 0 ? -v : v; }

// Variables get their storage when the formula first names them; their datatype
// is the one the formula declares.
class ToolResolver : public VariableResolver {
public:
    // One entry per distinct variable name: the datatype the formula first gave it, the storage
    // that datatype created with the resolver's allocator, and whether a command-line value has
    // been assigned into that storage.
    struct Variable {
        const DatatypeBase* type;
        void* value;
        // Starts false and is set true only by evaluate after a successful assignment; evaluate
        // refuses to compute a result while any entry is still false.
        bool set;
    };

    // The allocator is kept so that each variable's storage is deleted with the same allocator
    // that created it.
    explicit ToolResolver(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator) {}
    ~ToolResolver() override {
        // Frees each variable's storage through the datatype that created it. The expression
        // tree's variables point into this storage, so the tree must be deleted first; evaluate
        // does this inside the block that owns the resolver.
        for (auto& entry : m_variables) entry.second.type->deleteValue(entry.second.value, m_allocator);
    }

    // Called by the expression parser for each variable element. It reads the name text and the
    // datatype attribute, and gives each use of one name the same storage, so two uses of hp read
    // one value.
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
        // The first use creates default-valued storage. Later uses reuse it, but only with the
        // same datatype: hp used once as Integer32 and once as Float is refused, and the message
        // names both datatypes.
        auto found = m_variables.find(name);
        if (found == m_variables.end()) {
            void* value = type->createDefaultValue(m_allocator);
            found = m_variables.emplace(name, Variable{type, value, false}).first;
        } else if (found->second.type != type) {
            error.message = Text("variable \"") + name + "\" is used with two datatypes: \"" +
                            found->second.type->getName() + "\" and \"" + typeName + "\"";
            return nullptr;
        }
        // Each call returns a new MathValue, but all of them address found->second.value. That
        // pointer does not change as more variables are inserted.
        return makeAddressVariable(type->getDatatypeID(), found->second.value, Text(name), m_allocator);
    }

    // The tool knows no constants, so every constant element is refused. If the element has no
    // name, the message falls back to the initial name.
    MathValue* resolveConstant(XMLNodeElements* element, ExpressionBase::ErrorMsg& error) override {
        const char* name = "";
        element->getNextText(name, "name");
        error.message = Text("unknown constant: ") + name;
        return nullptr;
    }

    // evaluate uses this after parsing to assign and check values. std::map orders the names
    // alphabetically, so the checks in evaluate meet variables in that order, not in formula
    // order.
    std::map<std::string, Variable>& variables() { return m_variables; }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    std::map<std::string, Variable> m_variables;
};

// Gives evaluation access only to the function registrar. The registrar stays owned by evaluate,
// which deletes it after this accessor is gone.
class ToolAccessor : public VariableAccessor {
public:
    explicit ToolAccessor(Reflection::Function::FunctionRegistrar* registrar) : m_registrar(registrar) {}
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return m_registrar; }

private:
    Reflection::Function::FunctionRegistrar* m_registrar;
};

// ---- printing values ----

std::string number(double v, bool single) {
    // Without a format argument, to_chars writes the shortest text that reads back to the same
    // value. Casting to float first makes 0.1f print as 0.1 rather than as its longer double
    // expansion. 64 chars holds any such output.
    char buffer[64];
    const std::to_chars_result r = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(v))
                                          : std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// Encodes each code point of a wide string as one to four UTF-8 bytes.
std::string utf8(const BasicString<wchar_t>& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned long c = static_cast<unsigned long>(text[i]);
        // A 16-bit wchar_t (Windows) holds UTF-16: a surrogate pair is one character.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const unsigned long low = static_cast<unsigned long>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // The byte count depends on the range. For example, é (0xE9) is below 0x800, so it becomes
        // 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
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

// Chooses the formatting at compile time. Any type not matched here yields an empty string.
template <typename T>
std::string show(const T& v) {
    // Signed and unsigned integers are widened before to_string, so signed char and unsigned char
    // print as numbers rather than characters. Floats go through number with single precision.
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
// Prints vectors in the same parenthesised, comma-separated form the demo passes in, e.g. (1,2,3).
template <typename X>
std::string show(const Math::Vec2<X>& v) {
    return "(" + show(v.x) + "," + show(v.y) + ")";
}
template <typename X>
std::string show(const Math::Vec3<X>& v) {
    return "(" + show(v.x) + "," + show(v.y) + "," + show(v.z) + ")";
}
// Containers print in brackets with semicolons, the form the demo uses for items=[3;5;8].
template <typename X>
std::string show(const Container::Vector<X>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ";";
        out += show(static_cast<X>(items[i]));
    }
    return out + "]";
}

// An empty tag type that only carries a type pack, so that showAs can peel off one type per
// recursive call.
template <typename... T>
struct TypeList {};

// Compares id with each type's registered id in list order and formats the value as the first
// match. The last type ends the recursion with false.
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

// WithContainers<A, B> expands to TypeList<A, B, Vector<A>, Vector<B>>, so each scalar type is
// also matched as a container of it.
template <typename... T>
using WithContainers = TypeList<T..., Container::Vector<T>...>;

// value must point at an object of the C++ type that id maps to, because showAs casts it to that
// type without checking.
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
    // A datatype not in the list is shown by its name only.
    return "<value of " + std::string(types.getDatatypeName(id).c_str()) + ">";
}

// ---- eval ----

bool readFile(const std::string& file, std::vector<char>& out) {
    // Binary mode passes the bytes to the XML parser unchanged. The loop reads 4096-byte chunks
    // until fread returns 0; an empty file gives an empty vector and true.
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

// One NAME[:TYPE]=VALUE of the command line.
struct Assignment {
    std::string name, type, value;
};

// Splits at the first '=', so a=b=c gives name a and value b=c. The name is then split at its
// first ':', so state:UnsignedInteger32=0 gives type UnsignedInteger32. A leading '=' is refused,
// an empty value is kept, and the first bad argument stops the loop.
bool readAssignments(const std::vector<std::string>& args, std::vector<Assignment>& out) {
    for (const std::string& a : args) {
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::printf("not a NAME=VALUE assignment: %s\n", a.c_str());
            return false;
        }
        Assignment assignment;
        assignment.name = a.substr(0, eq);
        assignment.value = a.substr(eq + 1);
        const std::size_t colon = assignment.name.find(':');
        if (colon != std::string::npos) {
            assignment.type = assignment.name.substr(colon + 1);
            assignment.name.erase(colon);
        }
        out.push_back(assignment);
    }
    return true;
}

// The datatype a value written without one is taken to have.
std::string guessDatatype(const std::string& value) {
    // The lowercased copy is used only for the true/false test, so TRUE and False are also
    // Boolean.
    std::string lower;
    for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "false") return "Boolean";
    const char* begin = value.c_str();
    char* end = nullptr;
    // errno is reset so that an overflow from strtoll can be detected. The whole string must be
    // consumed and lie in the 32-bit range. 3000000000 fails that range and falls through to
    // Float; for 7.25, strtoll stops at '.', and strtod then consumes it all.
    errno = 0;
    const long long whole = std::strtoll(begin, &end, 10);
    if (!value.empty() && *end == 0 && errno == 0 && whole >= INT32_MIN && whole <= INT32_MAX) return "Integer32";
    std::strtod(begin, &end);
    // Excluding x, X, n and N keeps strtod's hexadecimal, inf and nan spellings (0x1p3, inf, nan)
    // as String rather than Float.
    if (!value.empty() && *end == 0 && value.find_first_of("xXnN") == std::string::npos) return "Float";
    return "String";
}

// Shows where a text was refused: the text, a caret under the column, the message.
void showRefusal(const std::string& text, const TextTranslator::Error& error) {
    std::printf("  %s\n", text.c_str());
    // The column is 1-based: column 3 puts two spaces before the caret, after the same two-space
    // indent as the text line. A column of 0 prints no caret.
    if (error.column > 0) std::printf("  %s^\n", std::string(error.column - 1, ' ').c_str());
    std::printf("%s\n", error.message.c_str());
}

// Parses the XML formula `text` (read from `where`), assigns the variables and
// prints the result.
int evaluate(std::vector<char>& text, const std::string& where, const std::vector<Assignment>& assignments) {
    // All objects here use the temporary allocator; the parser and registrar are deleted at the
    // end, in reverse order of use.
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
            // The parser calls the resolver for each variable, so afterwards the resolver's map
            // holds every variable the formula names, each with its declared datatype.
            tree = Expression::parse(root, &resolver, &functions, alloc, error, true);
            if (!tree) {
                std::printf("%s\n", error.message.empty() ? "the formula cannot be parsed" : error.message.c_str());
                status = 1;
            }
        } catch (Exceptions::Exception* e) {
            unsigned int line = 0, row = 0;
            parser->getError(line, row);
            std::printf("%s:%u:%u: %s\n", where.c_str(), line, row, e->getMessage().c_str());
            delete e;
            status = 1;
        }
        // Runs only if parsing succeeded and stops at the first problem. An unreadable value sets
        // status without a break, and the loop condition then ends the loop.
        for (std::size_t i = 0; status == 0 && i < assignments.size(); ++i) {
            const Assignment& a = assignments[i];
            auto found = resolver.variables().find(a.name);
            if (found == resolver.variables().end()) {
                std::printf("the formula has no variable: %s\n", a.name.c_str());
                status = 1;
                break;
            }
            const DatatypeBase* type = found->second.type;
            // An explicit type must equal the formula's datatype name exactly: state:Integer32=0
            // is refused when the formula declares UnsignedInteger32.
            if (!a.type.empty() && a.type != type->getName().c_str()) {
                std::printf("variable %s is of datatype %s, not %s\n", a.name.c_str(), type->getName().c_str(),
                            a.type.c_str());
                status = 1;
                break;
            }
            // The text is read into a temporary value, copied into the storage the tree addresses
            // (which keeps its address), and the temporary is deleted.
            void* value = type->createValueFromString(Text(a.value), alloc);
            if (!value) {
                std::printf("cannot read \"%s\" as %s\n", a.value.c_str(), type->getName().c_str());
                status = 1;
            } else {
                type->assignValue(value, found->second.value);
                type->deleteValue(value, alloc);
                found->second.set = true;
            }
        }
        // Any variable the formula names but the command line left unset is refused. Only the
        // alphabetically first one is reported, because status is checked on each pass.
        for (auto& entry : resolver.variables()) {
            if (status == 0 && !entry.second.set) {
                std::printf("variable without a value: %s\n", entry.first.c_str());
                status = 1;
            }
        }
        // status is 0 here only if parsing produced a tree, so tree is non-null.
        if (status == 0) {
            const DatatypeID type = tree->getDatatypeID();
            const DatatypeBase* datatype = Reflection::ReflectionInterface::getDatatypeManager()->getDatatype(type);
            // The result's id has no registered datatype, so the tree is evaluated with no result
            // storage and only a placeholder is printed.
            if (!datatype) {
                tree->evaluateUntyped(nullptr, &accessor);
                std::printf("(no value)\n");
            } else {
                // The result storage is created by the result datatype, so the compiled evaluation
                // can write into it and format can read it back by the same id.
                void* result = datatype->createDefaultValue(alloc);
                // The compiled form is what breakpoints evaluate; the tool shows its answer.
                const CompiledFormula compiled(tree);
                compiled.evaluateUntyped(result, &accessor);
                std::printf("%s\n", format(type, result).c_str());
                datatype->deleteValue(result, alloc);
            }
        }
        // Must come before the resolver's destructor frees the storage the tree's variables point
        // at.
        delete tree;
    }
    delete registrar;
    delete parser;
    return status;
}

// The file name is passed on so that XML errors are reported as FILE:line:column.
int evaluateFile(const std::string& file, const std::vector<Assignment>& assignments) {
    std::vector<char> text;
    if (!readFile(file, text)) {
        std::printf("%s: cannot be read\n", file.c_str());
        return 1;
    }
    return evaluate(text, file, assignments);
}

// Builds a table of the assignments' names and datatypes for the translator. With hp=4
// distance=7.25, hp becomes Integer32 and distance Float. Every datatype is checked by id first,
// so an unknown name fails before translation.
int evaluateText(const std::string& expression, const std::vector<Assignment>& assignments) {
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    TextVariableTable variables;
    for (const Assignment& a : assignments) {
        const std::string type = a.type.empty() ? guessDatatype(a.value) : a.type;
        if (types->getDatatypeID(Text(type)) == Reflection::Datatype::InvalidDatatypeID) {
            std::printf("unknown datatype: %s\n", type.c_str());
            return 1;
        }
        variables.addVariable(Text(a.name), Text(type));
    }
    std::vector<char> xml;
    {
        Text translated;
        TextTranslator::Error error;
        // A name not in the table is refused with its column, as with distnce in the demo;
        // showRefusal places the caret there.
        if (!TextTranslator::translate(Text(expression), variables, translated, error)) {
            showRefusal(expression, error);
            return 1;
        }
        // The translated XML is copied into a char vector because evaluate parses that buffer.
        xml.assign(translated.begin(), translated.end());
    }
    // The guessed datatypes are now part of the formula: check them no more.
    std::vector<Assignment> typed(assignments);
    for (Assignment& a : typed) a.type.clear();
    // XML errors in the translated text are reported against <text> in place of a file name.
    return evaluate(xml, "<text>", typed);
}

// args[0] must be eval; args[1] is a file or --text, and with --text args[2] is the expression. A
// bare --text with no expression is a usage error. Usage errors return 2; evaluation failures
// return 1.
int runFormula(const nuratool::Args& args) {
    const bool text = args.size() >= 3 && args[0] == "eval" && args[1] == "--text";
    if (args.size() < 2 || args[0] != "eval" || (args[1] == "--text" && !text)) {
        std::fprintf(stderr,
                     "usage: nura formula eval FILE [NAME[:TYPE]=VALUE...]\n"
                     "       nura formula eval --text EXPRESSION [NAME[:TYPE]=VALUE...]\n");
        return 2;
    }
    std::vector<Assignment> assignments;
    // Assignments start after the file (index 2) or after the expression (index 3). They are
    // parsed before the library is started, so a malformed one returns 2 without initialisation.
    if (!readAssignments(std::vector<std::string>(args.begin() + (text ? 3 : 2), args.end()), assignments)) return 2;
    // Starts the library and reflection before any datatype lookup and closes them in reverse
    // order afterwards. If an exception escapes, status stays 1.
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    int status = 1;
    try {
        status = text ? evaluateText(args[2], assignments) : evaluateFile(args[1], assignments);
    } catch (Exceptions::Exception* e) {
        std::printf("%s\n", e->getMessage().c_str());
        delete e;
    }
    // Flushes stdout so that all printed results reach the output before reflection and the
    // library are closed.
    std::fflush(stdout);
    Reflection::ReflectionInterface::close();
    Interface::closeLibrary();
    return status;
}

// Runs real command lines against the data files and counts runs whose exit status differs from
// the expected one; any mismatch makes the demo return 1.
int demoFormula(const nuratool::Args&) {
    const std::string dir = nuratool::dataDirectory() + "/formula/";
    int failures = 0;
    auto step = [&](const char* file, std::vector<std::string> values, int expected) {
        std::string shown;
        for (const std::string& v : values) shown += " " + v;
        std::printf("$ nura formula eval <data>/formula/%s%s\n", file, shown.c_str());
        std::fflush(stdout);
        // Each step goes through runFormula, so the library is started and closed once per step.
        std::vector<std::string> args{"eval", dir + file};
        args.insert(args.end(), values.begin(), values.end());
        const int status = runFormula(args);
        std::printf("(exit status %d)\n", status);
        if (status != expected) ++failures;
    };
    step("breakpoint.xml", {"hp=4", "distance=7.25", "state=0"}, 0);   // true
    step("breakpoint.xml", {"hp=40", "distance=7.25", "state=0"}, 0);  // false
    // Both values are whole numbers: -5*3 = -15, minus 2 gives -17, and dividing by 2 truncates
    // toward zero to -8 rather than -9.
    step("arithmetic.xml", {"damage=-5", "armor=2"}, 0);               // (-15 - 2) / 2 = -8
    step("vector.xml", {"position=(1,2,3)", "velocity=(0.5,0.5,-1)"}, 0);
    step("distance.xml", {"offset=3 4", "range=5"}, 0);  // member function GetLength
    step("inventory.xml", {"items=[3;5;8]"}, 0);
    step("breakpoint.xml", {"hp=4", "distance=7.25"}, 1);  // state has no value
    step("mismatch.xml", {}, 1);                           // Integer32 + Float is refused
    // The same condition written as text; state is given its datatype.
    auto text = [&](const char* expression, std::vector<std::string> values, int expected) {
        std::string shown;
        for (const std::string& v : values) shown += " " + v;
        std::printf("$ nura formula eval --text '%s'%s\n", expression, shown.c_str());
        std::fflush(stdout);
        std::vector<std::string> args{"eval", "--text", expression};
        args.insert(args.end(), values.begin(), values.end());
        const int status = runFormula(args);
        std::printf("(exit status %d)\n", status);
        if (status != expected) ++failures;
    };
    const char* condition = "hp < 10 and distance > 5.5 or state == 3";
    text(condition, {"hp=4", "distance=7.25", "state:UnsignedInteger32=0"}, 0);   // true
    text(condition, {"hp=40", "distance=7.25", "state:UnsignedInteger32=0"}, 0);  // false
    // Both values are guessed Integer32: -(-5*3 - 2) = 17, and 17/2 truncates to 8.
    text("-(damage * 3 - armor) / 2", {"damage=-5", "armor=2"}, 0);               // 8
    text("hp < 10 and distnce > 5.5", {"hp=4", "distance=7.25"}, 1);              // points at the typo
    text("state == -1", {"state:UnsignedInteger32=0"}, 1);                        // -1 does not fit
    return failures ? 1 : 0;
}

}  // namespace

// Registers the command with its name, the one-line usage, runFormula as the runner, the number 55
// and demoFormula as its demo.
NURA_TOOL_COMMAND(nuratool::Command{"formula",
                                    "formula eval FILE|--text EXPRESSION [NAME[:TYPE]=VALUE...]  evaluate a formula "
                                    "written in XML or as text",
                                    runFormula, 55, demoFormula});
// The longer help text: it repeats the datatype-guessing rules of guessDatatype and gives one
// --text example.
NURA_TOOL_HELP("formula",
               "Evaluates a formula written in the XML dialect (FILE) or as text (--text), with its\n"
               "variables given as NAME=VALUE or NAME:TYPE=VALUE (TYPE a datatype name such as Integer32;\n"
               "without it true/false is Boolean, a whole number Integer32, another number Float).\n\n"
               "example: nura formula eval --text \"hp < 10 and distance > 2.5\" hp=5 distance=3.5\n");
