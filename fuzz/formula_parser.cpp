// Parses arbitrary bytes as XML and the document as a formula, with host
// variables, declared functions and member functions available.
// Checked besides the absence of crashes, hangs, leaks and overruns:
//   - parsing with and without folding accepts and refuses the same documents;
//   - a tree reports a registered datatype (or void), evaluates (the host
//     variables it reads are real, so evaluation must stay inside them), and its
//     clone reads the same.
#include <nura/common/exceptions/exception.h>
#include <nura/common/interface.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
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

void check(bool condition) {
    if (!condition) std::abort();
}

unsigned int half(unsigned int v) { return v / 2; }
Math::Vec2<float> swapped(Math::Vec2<float> v) { return Math::Vec2<float>{v.y, v.x}; }
Text greet(const Text& name) { return Text("hi ") + name; }
bool ready() { return true; }

class Accessor : public VariableAccessor {
public:
    explicit Accessor(Reflection::Function::FunctionRegistrar* registrar) : m_registrar(registrar) {}
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return m_registrar; }

private:
    Reflection::Function::FunctionRegistrar* m_registrar;
};

struct Host {
    int hp = 5, state = 3, damage = -4, armor = 2;
    unsigned int big = 4000000000u;
    long long wide = -9000000000LL;
    float distance = 6.5f, range = 5.0f;
    bool alive = true;
    Math::Vec3<float> position{1, 2, 3}, velocity{0.5f, 0, -1};
    Math::Vec2<float> offset{3, 4};
    Text name;
    Container::Vector<int> items;
};

void run(Parser::XML::XMLNodeElements* root, const SharedPtr<Memory::Allocator>& alloc) {
    Host host;
    host.name = "bob";
    host.items.push_back(3);
    host.items.push_back(5);
    AddressVariableResolver resolver(alloc);
    resolver.addVariable(Text("hp"), &host.hp);
    resolver.addVariable(Text("state"), &host.state);
    resolver.addVariable(Text("damage"), &host.damage);
    resolver.addVariable(Text("armor"), &host.armor);
    resolver.addVariable(Text("big"), &host.big);
    resolver.addVariable(Text("wide"), &host.wide);
    resolver.addVariable(Text("distance"), &host.distance);
    resolver.addVariable(Text("range"), &host.range);
    resolver.addVariable(Text("alive"), &host.alive);
    resolver.addVariable(Text("position"), &host.position);
    resolver.addVariable(Text("velocity"), &host.velocity);
    resolver.addVariable(Text("offset"), &host.offset);
    resolver.addVariable(Text("name"), &host.name);
    resolver.addVariable(Text("items"), &host.items);

    Reflection::Function::FunctionRegistrar* registrar = new (alloc) Reflection::Function::FunctionRegistrar(alloc);
    registrar->registerFunction(Text("half"), &half);
    registrar->registerFunction(Text("swapped"), &swapped);
    registrar->registerFunction(Text("greet"), &greet);
    registrar->registerFunction(Text("ready"), &ready);
    {
        FunctionEnvironment functions(registrar->getFunctionDeclarations(), registrar, alloc);
        Accessor accessor(registrar);
        Expression::ErrorMsg error;
        MathValue* folded = Expression::parse(root, &resolver, &functions, alloc, error, true);
        Expression::ErrorMsg again;
        MathValue* plain = Expression::parse(root, &resolver, &functions, alloc, again, false);
        check((folded != nullptr) == (plain != nullptr));
        if (plain) {
            const Reflection::Datatype::DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
            const Reflection::Datatype::DatatypeID id = plain->getDatatypeID();
            check(folded->getDatatypeID() == id);
            const Reflection::Datatype::DatatypeBase* type = types->getDatatype(id);
            check(type != nullptr || id == Reflection::Datatype::VoidDatatypeID);
            for (MathValue* tree : {plain, folded}) {
                void* value = type ? type->createDefaultValue(alloc) : nullptr;
                tree->evaluateUntyped(value, &accessor);
                tree->evaluateUntyped(value, nullptr);
                if (type) type->deleteValue(value, alloc);
                MathValue* copy = tree->clone();
                // Structural equality is not asked: a NaN constant of a datatype
                // compared through its datatype object is unequal to itself.
                check(copy->convertToString() == tree->convertToString());
                delete copy;
            }
        }
        delete plain;
        delete folded;
    }
    delete registrar;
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
    if (size > (1u << 16)) return 0;
    {
        const SharedPtr<Memory::Allocator> alloc = Library::getDebugAlloc();
        std::vector<char> bytes(data, data + size);
        Parser::XML::XMLParser* parser = new (alloc) Parser::XML::XMLParser(alloc);
        Parser::XML::XMLNodeElements* root = nullptr;
        try {
            root = parser->parseBuffer(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
        } catch (Exceptions::Exception* e) {
            delete e;
        }
        if (root) run(root, alloc);
        delete parser;
    }
    return 0;
}
