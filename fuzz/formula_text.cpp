// Translates arbitrary bytes as a condition written as text.
// Checked besides the absence of crashes, hangs, leaks and overruns:
//   - a refusal names a column inside the text (or just after it) and says why;
//   - whatever is accepted is XML that the formula parser reads, of the datatype
//     the translation promised, and that evaluates against real host variables.
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace NURA::Common;
using namespace NURA::Common::Parser::Formula;
using Text = BasicString<char>;

namespace {

// A failed check aborts the process instead of throwing, so the fuzzing engine records the input
// as a crash and no catch block along the way can hide it.
void check(bool condition) {
    if (!condition) std::abort();
}

// Host variables span signed and unsigned integers of several widths, floats, a bool, vectors,
// narrow and wide strings and containers, so accepted conditions can name every kind of datatype.
// The nonzero initial values mean evaluation reads real data.
struct Host {
    int hp = 5;
    unsigned int state = 3;
    long long wide = -9000000000LL;
    signed char small = -3;
    float distance = 6.5f;
    double precise = 0.125;
    bool alive = true;
    Math::Vec3<float> position{1, 2, 3};
    Text name;
    BasicString<wchar_t> wide_name;
    Container::Vector<int> items;
    Math::Vec2<float> flat{0.5f, 1.5f};
    Container::Vector<Math::Vec3<float>> path;
};

// Registers a variable under the same name in both places. The resolver maps the name to the
// address read at evaluation. The table maps it to the datatype name the translator types the text
// with. Doing both in one call keeps a name from being known to the translator but missing from
// the resolver.
template <typename T>
void declare(AddressVariableResolver& resolver, TextVariableTable& table, const char* name, T* address) {
    resolver.addVariable(Text(name), address);
    table.addVariable(Text(name), Reflection::ReflectionInterface::getDatatypeManager()->getDatatypeName(
                                      Parser::Formula::Detail::datatypeIDOf<T>()));
}

// Characters of the text (UTF-8 continuation bytes do not count).
unsigned int characters(const std::uint8_t* data, std::size_t size) {
    unsigned int n = 0;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so "é" (0xC3 0xA9) counts once.
    // This gives the column units the refusal check measures against.
    for (std::size_t i = 0; i < size; ++i)
        if ((data[i] & 0xC0) != 0x80) ++n;
    return n;
}

// The variables must be declared before translating, because the table decides which names the
// text may use. An accepted translation is then parsed as XML, built into an expression tree over
// the same resolver, type-checked and evaluated.
void run(const std::uint8_t* data, std::size_t size, const SharedPtr<Memory::Allocator>& alloc) {
    Host host;
    // items and path each get one element, so expressions over them meet non-empty containers.
    host.name = "bob";
    host.items.push_back(3);
    host.path.push_back(Math::Vec3<float>(1, 2, 2));
    AddressVariableResolver resolver(alloc);
    TextVariableTable table;
    declare(resolver, table, "hp", &host.hp);
    declare(resolver, table, "state", &host.state);
    declare(resolver, table, "wide", &host.wide);
    declare(resolver, table, "small", &host.small);
    declare(resolver, table, "distance", &host.distance);
    declare(resolver, table, "precise", &host.precise);
    declare(resolver, table, "alive", &host.alive);
    declare(resolver, table, "position", &host.position);
    declare(resolver, table, "name", &host.name);
    declare(resolver, table, "wname", &host.wide_name);
    declare(resolver, table, "items", &host.items);
    declare(resolver, table, "flat", &host.flat);
    declare(resolver, table, "path", &host.path);

    // The length is passed explicitly, so embedded zero bytes stay part of the text.
    const Text text(reinterpret_cast<const char*>(data), size);
    Text xml;
    TextTranslator::Error error;
    if (!TextTranslator::translate(text, table, xml, error)) {
        // Columns start at 1 and may point one past the last character, as for text that ends too
        // early. For "hp <", which has 4 characters, columns 1 to 5 pass.
        check(error.column >= 1 && error.column <= characters(data, size) + 1);
        check(!error.message.empty());
        return;
    }
    std::vector<char> bytes(xml.begin(), xml.end());
    Parser::XML::XMLParser* parser = new (alloc) Parser::XML::XMLParser(alloc);
    Parser::XML::XMLNodeElements* root = nullptr;
    // A parse failure may arrive as a thrown exception pointer, which is deleted here. Either way
    // root must be non-null afterwards, because whatever the translator accepts has to be readable
    // XML.
    try {
        root = parser->parseBuffer(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
    } catch (Exceptions::Exception* e) {
        delete e;
    }
    check(root != nullptr);
    Reflection::Function::FunctionRegistrar* registrar = new (alloc) Reflection::Function::FunctionRegistrar(alloc);
    {
        FunctionEnvironment functions(registrar->getFunctionDeclarations(), registrar, alloc);
        Expression::ErrorMsg message;
        MathValue* tree = Expression::parse(root, &resolver, &functions, alloc, message, true);
        // A null tree means the expression parser rejected XML that the translator produced.
        check(tree != nullptr);
        const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
        // The attribute keeps the name as written in XML, so escaped characters are converted back
        // before it is compared with the name of the tree's datatype.
        Text declared(root->getAttributeString("datatype"));
        Parser::XML::XMLParser::convertSpecialCharacters(declared);
        check(types->getDatatypeName(tree->getDatatypeID()) == declared);
        const Reflection::Datatype::DatatypeBase* type = types->getDatatype(tree->getDatatypeID());
        // The result is written into a default value of the tree's own datatype, which is created
        // and freed through the same datatype object and allocator.
        void* value = type->createDefaultValue(alloc);
        tree->evaluateUntyped(value, nullptr);
        type->deleteValue(value, alloc);
        // The tree is deleted inside this block, before the function environment built from the
        // registrar goes out of scope and before the registrar itself is deleted.
        delete tree;
    }
    delete registrar;
    delete parser;
}

}  // namespace

// The library and the datatype registry are set up once for the whole run:
// doing it for every input cost most of each run's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Interface::initLibrary();
    Reflection::ReflectionInterface::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs over 16384 bytes are ignored, which bounds the time spent on each one.
    if (size > (1u << 14)) return 0;
    const SharedPtr<Memory::Allocator> alloc = Library::getDebugAlloc();
    run(data, size, alloc);
    return 0;
}
