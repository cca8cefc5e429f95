/*
 * Evaluates a text expression over one game instance's variables and returns the result as
 * formatted text. The text is first translated to formula XML against a table of the type's
 * non-array variables. Only the variables the text names are then read through the caller's
 * callback, decoded from big-endian wire bytes into native storage and registered by address with
 * the resolver. The XML is parsed into a tree, evaluated into fresh storage and encoded back into
 * a wire value for the client library's text form. withNativeType and the Codec templates pair
 * each wire tag with its native type, in both directions.
 */
#include "evaluator.h"

#include <nura/common/basicstring.h>
#include <nura/common/exceptions/exception.h>
#include <nura/common/library.h>
#include <nura/common/math/vec.h>
#include <nura/common/parser/formula/expression.h>
#include <nura/common/parser/formula/expressionvariables.h>
#include <nura/common/parser/formula/mathvalue.h>
#include <nura/common/parser/formula/texttranslator.h>
#include <nura/common/parser/xml/xmlparser.h>
#include <nura/common/reflection/reflection.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace nuradap {

using namespace NURA::Common;
namespace Formula = NURA::Common::Parser::Formula;
using Reflection::Datatype::DatatypeBase;
using Reflection::Datatype::DatatypeID;
using Reflection::Datatype::DatatypeManager;

namespace {

// ---- values between the wire's big-endian items and native storage ----

std::uint64_t getBig(const std::uint8_t* p, std::size_t n) {
    // Reads n bytes, most significant first (n at most 8); for example bytes 01 02 with n 2 give
    // 258.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void putBig(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
    // Writes the low n bytes of v, most significant first: 258 with n 4 gives 00 00 01 02.
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A scalar of native type T: its bytes on the wire and back. False for too few bytes.
template <typename T>
bool readScalar(const std::uint8_t*& p, const std::uint8_t* end, T& out) {
    // The byte count is checked before any byte is read, so a short value fails without reading
    // past `end`.
    if (static_cast<std::size_t>(end - p) < sizeof(T)) return false;
    const std::uint64_t bits = getBig(p, sizeof(T));
    p += sizeof(T);
    if constexpr (std::is_same<T, bool>::value) {
        // Any nonzero pattern reads as true.
        out = bits != 0;
    } else if constexpr (std::is_floating_point<T>::value) {
        using Bits = typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type;
        const Bits b = static_cast<Bits>(bits);
        // memcpy moves the raw bits into the float or double, and the cast to Bits first keeps
        // only the low 32 bits for a float.
        std::memcpy(&out, &b, sizeof out);
    } else {
        using U = typename std::make_unsigned<T>::type;
        // Going through the unsigned type gives the two's complement value: Int16 bytes FF FE read
        // as -2.
        out = static_cast<T>(static_cast<U>(bits));
    }
    return true;
}

template <typename T>
void writeScalar(std::vector<std::uint8_t>& out, const T& v) {
    if constexpr (std::is_same<T, bool>::value) {
        out.push_back(v ? 1 : 0);
    } else if constexpr (std::is_floating_point<T>::value) {
        using Bits = typename std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>::type;
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        putBig(out, b, sizeof b);
    } else {
        using U = typename std::make_unsigned<T>::type;
        // Signed values go out as their two's complement bytes, so short -2 becomes FF FE.
        putBig(out, static_cast<U>(v), sizeof v);
    }
}

template <typename T>
struct Codec {
    static bool read(const std::uint8_t*& p, const std::uint8_t* end, T& out) { return readScalar(p, end, out); }
    static void write(std::vector<std::uint8_t>& out, const T& v) { writeScalar(out, v); }
};
template <typename X>
struct Codec<Math::Vec2<X>> {
    static bool read(const std::uint8_t*& p, const std::uint8_t* end, Math::Vec2<X>& out) {
        // Vector components follow each other in x, y (and z) order with no count, and the first
        // short read stops the rest.
        return readScalar(p, end, out.x) && readScalar(p, end, out.y);
    }
    static void write(std::vector<std::uint8_t>& out, const Math::Vec2<X>& v) {
        writeScalar(out, v.x);
        writeScalar(out, v.y);
    }
};
template <typename X>
struct Codec<Math::Vec3<X>> {
    static bool read(const std::uint8_t*& p, const std::uint8_t* end, Math::Vec3<X>& out) {
        return readScalar(p, end, out.x) && readScalar(p, end, out.y) && readScalar(p, end, out.z);
    }
    static void write(std::vector<std::uint8_t>& out, const Math::Vec3<X>& v) {
        writeScalar(out, v.x);
        writeScalar(out, v.y);
        writeScalar(out, v.z);
    }
};
// A string: UINT32 count, then one byte (BSTRING) or two (WSTRING) per unit.
template <typename C>
struct Codec<BasicString<C>> {
    static bool read(const std::uint8_t*& p, const std::uint8_t* end, BasicString<C>& out) {
        std::uint32_t count = 0;
        if (!readScalar(p, end, count)) return false;
        const std::size_t unit = sizeof(C) == 1 ? 1 : 2;
        // All count units must be present before the string is built, so an oversized count from
        // the wire fails without reading past `end`.
        if (static_cast<std::size_t>(end - p) < static_cast<std::size_t>(count) * unit) return false;
        std::basic_string<C> text;
        text.reserve(count);
        // Each unit is a big-endian byte or byte pair, whatever the size of C.
        for (std::uint32_t i = 0; i < count; ++i, p += unit) text.push_back(static_cast<C>(getBig(p, unit)));
        out = BasicString<C>(text);
        return true;
    }
    static void write(std::vector<std::uint8_t>& out, const BasicString<C>& v) {
        putBig(out, v.size(), 4);
        for (C c : v)
            putBig(out, static_cast<std::uint64_t>(c) & (sizeof(C) == 1 ? 0xFFu : 0xFFFFu), sizeof(C) == 1 ? 1 : 2);
    }
};

// The native type of each scalar or vector tag.
template <typename F>
bool withNativeType(std::uint8_t tag, F&& f) {
    namespace T = NuraClient::Tag;
    // Calls f with a default value of the tag's native type, so a generic lambda is instantiated
    // with that type; any other tag (arrays, unknown tags) gives false without calling f.
    switch (tag) {
    case T::Bool: return f(bool());
    case T::Int8: return f(static_cast<signed char>(0));
    case T::Int16: return f(static_cast<short>(0));
    case T::Int32: return f(0);
    case T::Int64: return f(0LL);
    case T::UInt8: return f(static_cast<unsigned char>(0));
    case T::UInt16: return f(static_cast<unsigned short>(0));
    case T::UInt32: return f(0u);
    case T::UInt64: return f(0ULL);
    case T::Float32: return f(0.0f);
    case T::Float64: return f(0.0);
    case T::BString: return f(BasicString<char>());
    case T::WString: return f(BasicString<wchar_t>());
    case T::Vec2Float32: return f(Math::Vec2<float>());
    case T::Vec2Float64: return f(Math::Vec2<double>());
    case T::Vec2Int32: return f(Math::Vec2<int>());
    case T::Vec2UInt32: return f(Math::Vec2<unsigned int>());
    case T::Vec3Float32: return f(Math::Vec3<float>());
    case T::Vec3Float64: return f(Math::Vec3<double>());
    case T::Vec3Int32: return f(Math::Vec3<int>());
    case T::Vec3UInt32: return f(Math::Vec3<unsigned int>());
    default: return false;
    }
}

// Stores a value read from the game into storage of `datatype`; false when the datatype
// is not the native type of the value's tag or the bytes do not read.
bool decode(const NuraClient::Value& value, const DatatypeBase& datatype, void* storage) {
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    return withNativeType(value.tag, [&](auto sample) {
        using T = decltype(sample);
        // The reflected datatype must be exactly the native type of the tag; e.g. an Int16 value
        // never fills Int32 storage.
        if (types.getDatatypeIDOf<T>() != datatype.getDatatypeID()) return false;
        const std::uint8_t* p = value.bytes.data();
        const std::uint8_t* end = p + value.bytes.size();
        // `p == end` requires the bytes to be used up: an Int32 value carrying 5 bytes is refused.
        return Codec<T>::read(p, end, *static_cast<T*>(storage)) && p == end;
    });
}

// The result of the formula as a value of the wire, for the client library's text form.
bool encode(const DatatypeBase& datatype, const void* storage, NuraClient::Value& out) {
    std::uint8_t tag = 0;
    // The datatype's name picks the wire tag, and the native type of that tag must still match the
    // datatype's id.
    if (!NuraClient::tagOfDatatype(datatype.getName().c_str(), tag)) return false;
    const DatatypeManager& types = *Reflection::ReflectionInterface::getDatatypeManager();
    return withNativeType(tag, [&](auto sample) {
        using T = decltype(sample);
        if (types.getDatatypeIDOf<T>() != datatype.getDatatypeID()) return false;
        out.tag = tag;
        out.bytes.clear();
        Codec<T>::write(out.bytes, *static_cast<const T*>(storage));
        return true;
    });
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `name` appears in `text` as a whole word (a variable the text may use).
bool mentions(const std::string& text, const std::string& name) {
    // Each occurrence is tried, restarting one byte later. With name `hp`, `max_hp + hp2` does not
    // mention it but `hp * 2` does; a mention inside a quoted string also counts, which only costs
    // one extra read.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool before = at == 0 || !isNameCharacter(text[at - 1]);
        const bool after = at + name.size() >= text.size() || !isNameCharacter(text[at + name.size()]);
        if (before && after) return true;
    }
    return false;
}

// Function calls are not part of the text syntax, so the accessor has no functions.
class NoFunctions : public Formula::VariableAccessor {
public:
    // A null registrar is handed to the evaluation as its function registry.
    Reflection::Function::FunctionRegistrar* getFunctionRegistrar() const override { return nullptr; }
};

// Storage for the variables' values for as long as the formula lives.
class ValueStore {
public:
    // Values made here are freed in the destructor by the datatype that made them. evaluateText
    // declares the store before the resolver and the tree's owner, so it is destroyed after them
    // and the addresses they hold stay valid.
    explicit ValueStore(const SharedPtr<Memory::Allocator>& allocator) : m_allocator(allocator) {}
    ~ValueStore() {
        for (auto& entry : m_values) entry.first->deleteValue(entry.second, m_allocator);
    }
    void* make(const DatatypeBase& type) {
        void* value = type.createDefaultValue(m_allocator);
        // Only values that were created are recorded; a null is passed back to the caller.
        if (value) m_values.emplace_back(&type, value);
        return value;
    }

private:
    SharedPtr<Memory::Allocator> m_allocator;
    std::vector<std::pair<const DatatypeBase*, void*>> m_values;
};

}  // namespace

Evaluation evaluateText(const NuraClient::TypeInfo& type, const std::string& text, const ReadVariable& read) {
    Evaluation result;
    const DatatypeManager* types = Reflection::ReflectionInterface::getDatatypeManager();
    if (!types) {
        result.error = "the library is not initialised";
        return result;
    }
    Formula::TextVariableTable table;
    for (const NuraClient::VariableInfo& variable : type.variables) {
        // Array variables are left out of the table, and so are variables whose tag gives no
        // datatype name.
        if (variable.tag & NuraClient::Tag::Array) continue;
        const std::string datatype = NuraClient::datatypeOfTag(variable.tag);
        if (!datatype.empty()) table.addVariable(variable.name.c_str(), datatype.c_str());
    }
    BasicString<char> xml;
    Formula::TextTranslator::Error refusal;
    // The table lets the translator check the names the text uses; its refusal message becomes the
    // error.
    if (!Formula::TextTranslator::translate(text.c_str(), table, xml, refusal)) {
        result.error = refusal.message.str();
        return result;
    }

    const SharedPtr<Memory::Allocator>& allocator = Library::getTempAlloc();
    ValueStore store(allocator);
    Formula::AddressVariableResolver resolver(allocator);
    for (const NuraClient::VariableInfo& variable : type.variables) {
        // Only variables the text mentions are read, so an expression naming one variable costs
        // one read callback.
        if ((variable.tag & NuraClient::Tag::Array) || !mentions(text, variable.name)) continue;
        const DatatypeBase* datatype = types->getDatatype(NuraClient::datatypeOfTag(variable.tag).c_str());
        if (!datatype) continue;
        NuraClient::Value value;
        const NuraClient::Result got = read(variable, value);
        // The first variable that cannot be read ends the evaluation, with the result's text or
        // else its status name.
        if (!got.ok()) {
            result.error = "cannot read " + variable.name + ": " +
                           (got.text.empty() ? NuraClient::statusName(got.status) : got.text);
            return result;
        }
        void* storage = store.make(*datatype);
        // Fails when no storage could be made, or when the value's tag does not match the
        // variable's datatype or its bytes.
        if (!storage || !decode(value, *datatype, storage)) {
            result.error = "cannot use the value of " + variable.name + " (" + NuraClient::tagName(value.tag) + ")";
            return result;
        }
        // The resolver gets the storage's address, so the tree reads the value in place.
        resolver.addVariable(variable.name.c_str(), datatype->getDatatypeID(), storage);
    }

    // parseBuffer is handed a char pointer, so the XML is given a writable copy.
    std::vector<char> buffer(xml.begin(), xml.end());
    Formula::MathValue* tree = nullptr;
    Formula::ExpressionBase::ErrorMsg error;
    try {
        Parser::XML::XMLParser parser(allocator);
        Parser::XML::XMLNodeElements* root =
            parser.parseBuffer(buffer.data(), static_cast<unsigned int>(buffer.size()), true);
        if (root) tree = Formula::Expression::parse(root, &resolver, nullptr, allocator, error, true);
    } catch (Exceptions::Exception* e) {
        error.message = e->getMessage();
        delete e;
    }
    // No tree means the XML did not parse, the expression was refused or an exception was caught;
    // without a message a generic text is used.
    if (!tree) {
        result.error = error.message.empty() ? std::string("the expression cannot be computed") : error.message.str();
        return result;
    }
    // From here the tree is freed on every return, before the store it reads from.
    std::unique_ptr<Formula::MathValue> owned(tree);
    const DatatypeBase* datatype = types->getDatatype(tree->getDatatypeID());
    if (!datatype) {
        result.error = "the expression has no value";
        return result;
    }
    // The result's storage comes from the same store, so it is freed with the variables.
    void* out = store.make(*datatype);
    if (!out) {
        result.error = "out of memory";
        return result;
    }
    NoFunctions accessor;
    // The tree writes its value into `out`; the accessor offers no functions.
    tree->evaluateUntyped(out, &accessor);
    NuraClient::Value value;
    // The datatype's name is set even if encoding fails, for the error text and the caller.
    result.datatype = datatype->getName().c_str();
    // A datatype with no wire tag, or one whose native type differs, cannot be shown.
    if (!encode(*datatype, out, value)) {
        result.error = "a result of datatype " + result.datatype + " cannot be shown";
        return result;
    }
    result.value = NuraClient::formatValue(value);
    result.ok = true;
    return result;
}

}  // namespace nuradap
