/*
 * Compiles expression text into a formula over one type's variables and computes it on values read
 * from the game. compile gives the text translator every variable that has a condition datatype
 * and gets formula XML back. It then makes a storage slot for each variable the text mentions,
 * binds each slot's address in the resolver, parses the XML into a MathValue tree and adds one
 * slot for its result. evaluate refills the same slots on every call: it reads each input through
 * the caller's callback and decodes it into its slot, the tree writes the result slot, and that
 * result is encoded and formatted.
 */
#include "evaluator.h"

#include <client/native.h>

#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace NuraClient {

using namespace NURA::Common;
namespace Formula = NURA::Common::Parser::Formula;
using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;

namespace {

// Stores an array read from the game into the container of its element's native type.
// Each element is read as an item of the element's tag: the byte before it (the
// count's last or the previous element's, both read by then) holds that tag.
bool decodeArray(const NuraClient::Value& value, const DatatypeBase& datatype, void* storage) {
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    const std::uint8_t element = NuraClient::elementTag(value.tag);
    return NuraClient::withNativeType(element, [&](auto sample) {
        using T = decltype(sample);
        using Elements = Container::Vector<T>;
        // Rejects unless the declared datatype is exactly the vector of the element's native type
        // and the four count bytes are present.
        if (types.getDatatypeIDOf<Elements>() != datatype.getDatatypeID() || value.bytes.size() < 4) return false;
        // A copy is needed because the loop overwrites the byte before each item with the element
        // tag, and value is const.
        std::vector<std::uint8_t> bytes(value.bytes);
        std::uint64_t count = 0;
        // The count is big-endian: bytes 00 00 01 02 give 258.
        for (std::size_t i = 0; i < 4; ++i) count = (count << 8) | bytes[i];
        Elements elements;
        std::size_t at = 4;
        for (std::uint64_t i = 0; i < count; ++i) {
            // The byte before the item is made to carry the tag so readItem sees a tagged item; on
            // the first pass that is the count's last byte.
            bytes[at - 1] = element;
            NuraClient::Value item;
            std::size_t used = 0;
            T native{};
            if (!NuraClient::readItem(bytes.data() + at - 1, bytes.size() - (at - 1), item, used) ||
                !NuraClient::toNative(item, native))
                return false;
            elements.push_back(std::move(native));
            // used includes the borrowed tag byte, so the next item starts used - 1 bytes on; if
            // each item took 5 bytes with its tag, at goes 4, 8, 12.
            at += used - 1;
        }
        // Bytes left over after count items make the whole array unusable, so storage is left
        // untouched.
        if (at != bytes.size()) return false;
        *static_cast<Elements*>(storage) = std::move(elements);
        return true;
    });
}

// Stores a value read from the game into storage of `datatype`; false when the datatype
// is not the native type of the value's tag or the bytes do not read.
bool decode(const NuraClient::Value& value, const DatatypeBase& datatype, void* storage) {
    // Arrays go through their element tag; every other tag maps straight to one native type.
    if (NuraClient::isArrayTag(value.tag)) return decodeArray(value, datatype, storage);
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    return NuraClient::withNativeType(value.tag, [&](auto sample) {
        using T = decltype(sample);
        // A tag whose native type is not the slot's datatype leaves the slot untouched and reports
        // false.
        return types.getDatatypeIDOf<T>() == datatype.getDatatypeID() &&
               NuraClient::toNative(value, *static_cast<T*>(storage));
    });
}

// The result of the formula as a value of the wire, for the client library's text form.
bool encode(const DatatypeBase& datatype, const void* storage, NuraClient::Value& out) {
    std::uint8_t tag = 0;
    // The tag is looked up by the datatype's name; a datatype with no wire tag cannot be shown.
    if (!NuraClient::tagOfDatatype(datatype.getName().c_str(), tag)) return false;
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    return NuraClient::withNativeType(tag, [&](auto sample) {
        using T = decltype(sample);
        // The ID check guards the cast: storage is read as T only when T is that very datatype.
        return types.getDatatypeIDOf<T>() == datatype.getDatatypeID() &&
               NuraClient::fromNative(*static_cast<const T*>(storage), out);
    });
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `name` appears in `text` as a whole word (a variable the text may use).
bool mentions(const std::string& text, const std::string& name) {
    // Searching again from at + 1 finds every occurrence, so in "hpMax + hp" the second hp is
    // still found.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool before = at == 0 || !isNameCharacter(text[at - 1]);
        // The end of the text counts as a boundary, so a name that closes the text is a whole
        // word.
        const bool after = at + name.size() >= text.size() || !isNameCharacter(text[at + name.size()]);
        if (before && after) return true;
    }
    return false;
}

// Function calls are not part of the text syntax, so the accessor has no functions.
class NoFunctions : public Formula::VariableAccessor {
public:
    // The formula engine gets a null registrar for any function lookup.
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return nullptr; }
};

// Storage for the variables' values for as long as the formula lives.
class ValueStore {
public:
    explicit ValueStore(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator) {}
    ~ValueStore() {
        // Each value is freed by the datatype that made it, with the same allocator.
        for (auto& entry : m_values) entry.first->deleteValue(entry.second, m_allocator);
    }
    void* make(const DatatypeBase& type) {
        // A null result is not recorded, so the destructor frees only values that exist; callers
        // must check for null.
        void* value = type.createDefaultValue(m_allocator);
        if (value) m_values.emplace_back(&type, value);
        return value;
    }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    std::vector<std::pair<const DatatypeBase*, void*>> m_values;
};

}  // namespace

struct CompiledText::Parts {
    explicit Parts(const SharedPtr<Memory::Allocator>& allocator) : store(allocator), resolver(allocator) {}
    // Where each variable the text names is stored for the formula to read.
    struct Input {
        NuraClient::VariableInfo variable;
        const DatatypeBase* datatype;
        void* storage;
    };
    ValueStore store;
    Formula::AddressVariableResolver resolver;
    std::vector<Input> inputs;
    std::unique_ptr<Formula::MathValue> tree;  // reads the inputs' storage; declared after it, so deleted first
    // Datatype and slot of the tree's result; evaluateUntyped writes there on every evaluation.
    const DatatypeBase* result = nullptr;
    void* out = nullptr;
};

CompiledText::CompiledText() = default;
CompiledText::~CompiledText() = default;

std::unique_ptr<CompiledText> CompiledText::compile(const NuraClient::TypeInfo& type, const std::string& text,
                                                    std::string& error) {
    // Without the datatype manager no datatype can be looked up, so nothing can be compiled.
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    if (!types) {
        error = "the library is not initialised";
        return nullptr;
    }
    Formula::TextVariableTable table;
    for (const NuraClient::VariableInfo& variable : type.variables) {
        const std::string datatype = NuraClient::conditionDatatype(variable.tag);
        // Variables without a condition datatype are left out of the table given to the
        // translator.
        if (!datatype.empty()) table.addVariable(variable.name.c_str(), datatype.c_str());
    }
    BasicString<char> xml;
    Formula::TextTranslator::Error refusal;
    if (!Formula::TextTranslator::translate(text.c_str(), table, xml, refusal)) {
        error = refusal.message.str();
        return nullptr;
    }

    const SharedPtr<Memory::Allocator>& allocator = Library::getTempAlloc();
    std::unique_ptr<CompiledText> compiled(new CompiledText);
    compiled->m_parts.reset(new Parts(allocator));
    Parts& parts = *compiled->m_parts;
    for (const NuraClient::VariableInfo& variable : type.variables) {
        // Only variables the text names as whole words get a slot and are read on evaluation.
        if (!mentions(text, variable.name)) continue;
        const DatatypeBase* datatype = types->getDatatype(NuraClient::conditionDatatype(variable.tag).c_str());
        // A datatype name the manager does not know skips the variable.
        if (!datatype) continue;
        void* storage = parts.store.make(*datatype);
        if (!storage) {
            // Returning drops compiled, and the ValueStore destructor frees the values made so
            // far.
            error = "out of memory";
            return nullptr;
        }
        // The resolver binds the name to this slot's address; the tree later reads whatever
        // evaluate decodes there.
        parts.resolver.addVariable(variable.name.c_str(), datatype->getDatatypeID(), storage);
        parts.inputs.push_back({variable, datatype, storage});
        compiled->m_variables.push_back(variable);
    }

    // The XML parser takes a mutable char buffer with an explicit size, so the translated text is
    // copied into one.
    std::vector<char> buffer(xml.begin(), xml.end());
    Formula::MathValue* tree = nullptr;
    Formula::ExpressionBase::ErrorMsg refused;
    try {
        Parser::XML::XMLParser parser(allocator);
        Parser::XML::XMLNodeElements* root =
            parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
        // A null root leaves tree null and leads to the generic error below.
        if (root) tree = Formula::Expression::parse(root, &parts.resolver, nullptr, allocator, refused, true);
    } catch (Exceptions::Exception* e) {
        refused.message = e->getMessage();
        delete e;
    }
    if (!tree) {
        // An empty message falls back to a fixed text, so the caller always gets a reason.
        error = refused.message.empty() ? std::string("the expression cannot be computed") : refused.message.str();
        return nullptr;
    }
    // Owned by Parts from here on, so the error returns below still free it.
    parts.tree.reset(tree);
    // The result type is whatever datatype the tree computes, looked up by its ID.
    parts.result = types->getDatatype(tree->getDatatypeID());
    if (!parts.result) {
        error = "the expression has no value";
        return nullptr;
    }
    parts.out = parts.store.make(*parts.result);
    if (!parts.out) {
        error = "out of memory";
        return nullptr;
    }
    compiled->m_datatype = parts.result->getName().c_str();
    return compiled;
}

Evaluation CompiledText::evaluate(const ReadVariable& read) {
    Parts& parts = *m_parts;
    Evaluation result;
    // Inputs are filled in order; the first failure ends the evaluation before the tree runs.
    for (const Parts::Input& input : parts.inputs) {
        NuraClient::Value value;
        const NuraClient::Result got = read(input.variable, value);
        if (!got.ok()) {
            result.error = "cannot read " + input.variable.name + ": " +
                           (got.text.empty() ? NuraClient::statusName(got.status) : got.text);
            return result;
        }
        if (!decode(value, *input.datatype, input.storage)) {
            result.error =
                "cannot use the value of " + input.variable.name + " (" + NuraClient::tagName(value.tag) + ")";
            return result;
        }
    }
    NoFunctions accessor;
    // The tree reads the freshly decoded slots and writes its result into parts.out.
    parts.tree->evaluateUntyped(parts.out, &accessor);
    NuraClient::Value value;
    // Set before encoding so the error below can name the datatype.
    result.datatype = m_datatype;
    if (!encode(*parts.result, parts.out, value)) {
        result.error = "a result of datatype " + result.datatype + " cannot be shown";
        return result;
    }
    result.value = NuraClient::formatValue(value);
    result.ok = true;
    return result;
}

Evaluation evaluateText(const NuraClient::TypeInfo& type, const std::string& text, const ReadVariable& read) {
    Evaluation result;
    const std::unique_ptr<CompiledText> compiled = CompiledText::compile(type, text, result.error);
    // When compile fails, result already carries its message in error, with ok still false.
    return compiled ? compiled->evaluate(read) : result;
}

}  // namespace NuraClient
