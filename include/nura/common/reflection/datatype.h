#pragma once
// Datatype objects: the run-time identity of a value type. Code that holds only a
// void* to a value copies, creates, destroys, parses, serializes and compares it,
// applies the formula operators and calls the type's member functions through the
// type's datatype object. DatatypeBase is the type-free interface;
// TypedDatatype<T> implements the value handling for a native type T, Datatype<T>
// adds the operators T itself offers, NFDatatype<T> takes them as functions.
//
// Value operations work on two kinds of storage:
//  - raw storage of getValueSize() bytes, aligned for the type: copyValue and
//    copyDefaultValue construct a value there, destroyValue ends it;
//  - live values (constructed before): assignValue and the operators write to them.
// Values made by the create... operations come from an allocator and are given back
// with deleteValue of the same allocator (a null allocator means the library's
// temporary allocator, for making and for deleting).
#include <nura/common/basicstring.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/reflection/reflectionids.h>

#include <new>
#include <type_traits>
#include <utility>

namespace NURA { namespace Common {

namespace Serialize {
class SerializeStorage;
}

namespace Reflection { namespace Datatype {

namespace Detail {
// Memory for single values: from `allocator`, or from the temporary allocator when
// it is null (the process heap while the library is not initialised). Aligned to
// 16 bytes; throws Memory::OutOfMemoryException when nothing is left.
NURA_API void* allocateValueMemory(unsigned int size, const SharedPtr<Memory::Allocator>& allocator);
NURA_API void freeValueMemory(void* memory, const SharedPtr<Memory::Allocator>& allocator);

template <typename T, typename... Args>
T* newValue(const SharedPtr<Memory::Allocator>& allocator, Args&&... args) {
    void* memory = allocateValueMemory(static_cast<unsigned int>(sizeof(T)), allocator);
    try {
        return ::new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        freeValueMemory(memory, allocator);
        throw;
    }
}

template <typename T>
void deleteValue(T* value, const SharedPtr<Memory::Allocator>& allocator) {
    if (!value) return;
    value->~T();
    freeValueMemory(value, allocator);
}
}  // namespace Detail

class NURA_API DatatypeBase : public Memory::MemoryManaged {
public:
    // `plain` values need no construction or destruction (they may be copied
    // byte-wise and left uninitialised). Makes the type's own member-function
    // registrar, with a declaration manager named "default".
    DatatypeBase(const BasicString<char>& name, DatatypeID id, unsigned int valueSize, unsigned int valueAlignment,
                 bool plain, const SharedPtr<Memory::Allocator>& allocator);
    ~DatatypeBase() override;
    DatatypeBase(const DatatypeBase&) = delete;
    DatatypeBase& operator=(const DatatypeBase&) = delete;

    // Constructs a copy of `source` in the raw storage `destination` (nothing when
    // either is null).
    virtual void copyValue(const void* source, void* destination) const = 0;
    // Constructs a copy of the default value in the raw storage `destination`.
    virtual void copyDefaultValue(void* destination) const = 0;
    // Assigns `source` to the live value at `destination`.
    virtual void assignValue(const void* source, void* destination) const = 0;
    virtual const void* getDefaultValue() const = 0;
    virtual DatatypeID getDatatypeID() const { return m_id; }
    virtual const BasicString<char>& getName() const { return m_name; }
    virtual unsigned int getValueSize() const { return m_size; }
    // Ends the value at `value` in place (nothing for plain types).
    virtual void destroyValue(void* value) const = 0;
    // Destroys and frees a value made with the datatype's own allocator.
    virtual void deleteValue(void* value) const { deleteValue(value, m_allocator); }
    // A new value parsed from `text` (the type's string conversion); null when the
    // type has no conversion.
    virtual void* createValueFromString(const BasicString<char>& text,
                                        const SharedPtr<Memory::Allocator>& allocator) const = 0;
    // A new copy of `source` (of the default value when `source` is null).
    virtual void* createValue(const void* source, const SharedPtr<Memory::Allocator>& allocator) const = 0;
    virtual void* createDefaultValue(const SharedPtr<Memory::Allocator>& allocator) const = 0;
    virtual void* createValue(const void* source) const { return createValue(source, m_allocator); }
    virtual void* createDefaultValue() const { return createDefaultValue(m_allocator); }
    virtual void deleteValue(void* value, const SharedPtr<Memory::Allocator>& allocator) const = 0;

    // Member functions (the type's own registrar): the id of the first overload of
    // `name` whose argument types match (InvalidFunctionID when none), its argument
    // signature (`out` unchanged for an unknown id) and its return type.
    virtual Function::FunctionID getMemberFunctionID(const BasicString<char>& name,
                                                     const Function::Signature& argumentSignature) const;
    virtual void getMemberFunctionSignature(Function::Signature& out, Function::FunctionID id) const;
    virtual DatatypeID getMemberFunctionReturnType(Function::FunctionID id) const;

    // Which of the ten formula operators the type supports.
    virtual bool supportsAdd() const = 0;
    virtual bool supportsSub() const = 0;
    virtual bool supportsMul() const = 0;
    virtual bool supportsDiv() const = 0;
    virtual bool supportsEqual() const = 0;
    virtual bool supportsUnequal() const = 0;
    virtual bool supportsGreater() const = 0;
    virtual bool supportsGreaterEqual() const = 0;
    virtual bool supportsSmaller() const = 0;
    virtual bool supportsSmallerEqual() const = 0;

    // The operators: `out` is a live value of the type (arithmetic) or a bool
    // (comparisons). An unsupported operator writes nothing.
    virtual void add(void* out, const void* left, const void* right) const = 0;
    virtual void sub(void* out, const void* left, const void* right) const = 0;
    virtual void mul(void* out, const void* left, const void* right) const = 0;
    virtual void div(void* out, const void* left, const void* right) const = 0;
    virtual void equal(void* out, const void* left, const void* right) const = 0;
    virtual void unequal(void* out, const void* left, const void* right) const = 0;
    virtual void greater(void* out, const void* left, const void* right) const = 0;
    virtual void greaterEqual(void* out, const void* left, const void* right) const = 0;
    virtual void smaller(void* out, const void* left, const void* right) const = 0;
    virtual void smallerEqual(void* out, const void* left, const void* right) const = 0;

    // Calls a member function on the value at `object` (a live value of this type);
    // `result` is a live value of the function's return type (or null to discard
    // it). False when the id is not bound or the arguments do not fit.
    virtual bool callMemberFunction(void* result, Function::FunctionID id, void* object,
                                    const Function::FunctionArgumentList& arguments) const;
    // As above without a value: only functions bound together with an object can run.
    virtual bool callMemberFunction(Function::FunctionID id, void* result,
                                    const Function::FunctionArgumentList& arguments) const;

    // Stores / loads the value through a serialize storage (DatatypeSerializer<T>).
    // Types registered without serializer functions throw NotSupportedException.
    virtual void writeValue(Serialize::SerializeStorage* storage, const void* value) const = 0;
    virtual void readValue(Serialize::SerializeStorage* storage, void* value) const = 0;

    virtual DatatypeID getID() const { return m_id; }
    // Every datatype object that exists is complete and usable; code that keeps
    // datatype pointers of its own may use this as a sanity question.
    virtual bool isValid() const { return true; }

    unsigned int getValueAlignment() const { return m_alignment; }
    bool isPlainValue() const { return m_plain; }
    // The registrar holding the type's member functions; hosts may bind their own.
    Function::FunctionRegistrar& getMemberFunctions() const { return *m_memberFunctions; }
    const SharedPtr<Memory::Allocator>& getMemoryAllocator() const { return m_allocator; }

protected:
    [[noreturn]] void throwNotSerializable() const;

private:
    SharedPtr<Memory::Allocator> m_allocator;
    BasicString<char> m_name;
    DatatypeID m_id;
    unsigned int m_size;
    unsigned int m_alignment;
    bool m_plain;
    Function::FunctionRegistrar* m_memberFunctions;
};

// Value handling of a native type T.
template <typename T>
class TypedDatatype : public DatatypeBase {
public:
    using ValueType = T;
    using StringConversion = T* (*)(const BasicString<char>& text, const SharedPtr<Memory::Allocator>& allocator);
    using ReadFunction = void (*)(Serialize::SerializeStorage* storage, T& value);
    using WriteFunction = void (*)(Serialize::SerializeStorage* storage, const T& value);

    TypedDatatype(const BasicString<char>& name, const T& defaultValue, DatatypeID id, StringConversion conversion,
                  ReadFunction read, WriteFunction write, const SharedPtr<Memory::Allocator>& allocator)
        : DatatypeBase(name, id, static_cast<unsigned int>(sizeof(T)), static_cast<unsigned int>(alignof(T)),
                       std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value, allocator),
          m_default(defaultValue),
          m_conversion(conversion),
          m_read(read),
          m_write(write) {}

    void copyValue(const void* source, void* destination) const override {
        if (source && destination) ::new (destination) T(*static_cast<const T*>(source));
    }
    void copyDefaultValue(void* destination) const override {
        if (destination) ::new (destination) T(m_default);
    }
    void assignValue(const void* source, void* destination) const override {
        if (source && destination && source != destination)
            *static_cast<T*>(destination) = *static_cast<const T*>(source);
    }
    const void* getDefaultValue() const override { return &m_default; }
    void destroyValue(void* value) const override {
        if (value) static_cast<T*>(value)->~T();
    }
    void* createValueFromString(const BasicString<char>& text,
                                const SharedPtr<Memory::Allocator>& allocator) const override {
        return m_conversion ? m_conversion(text, allocator) : nullptr;
    }
    void* createValue(const void* source, const SharedPtr<Memory::Allocator>& allocator) const override {
        return Detail::newValue<T>(allocator, source ? *static_cast<const T*>(source) : m_default);
    }
    void* createDefaultValue(const SharedPtr<Memory::Allocator>& allocator) const override {
        return Detail::newValue<T>(allocator, m_default);
    }
    using DatatypeBase::createDefaultValue;
    using DatatypeBase::createValue;
    using DatatypeBase::deleteValue;
    void deleteValue(void* value, const SharedPtr<Memory::Allocator>& allocator) const override {
        Detail::deleteValue(static_cast<T*>(value), allocator);
    }
    void writeValue(Serialize::SerializeStorage* storage, const void* value) const override {
        if (!m_write) throwNotSerializable();
        m_write(storage, *static_cast<const T*>(value));
    }
    void readValue(Serialize::SerializeStorage* storage, void* value) const override {
        if (!m_read) throwNotSerializable();
        m_read(storage, *static_cast<T*>(value));
    }

    const T& getTypedDefaultValue() const { return m_default; }
    StringConversion getStringConversion() const { return m_conversion; }

private:
    T m_default;
    StringConversion m_conversion;
    ReadFunction m_read;
    WriteFunction m_write;
};

namespace Detail {

// Integer arithmetic wraps around in the value's width (computed unsigned, so no
// signed overflow); division by zero gives 0 and the smallest value divided by -1
// gives itself, where the processor would trap.
template <typename T, bool = std::is_integral<T>::value && !std::is_same<T, bool>::value>
struct WrapType {
    using type = T;
};
template <typename T>
struct WrapType<T, true> {
    using type = std::conditional_t<(sizeof(T) < sizeof(unsigned int)), unsigned int, std::make_unsigned_t<T>>;
};

#define NURA_REFLECTION_DETECT(Trait, Expr) \
    template <typename T, typename = void>  \
    struct Trait : std::false_type {};      \
    template <typename T>                   \
    struct Trait<T, std::void_t<decltype(Expr)>> : std::true_type {};
NURA_REFLECTION_DETECT(HasAdd, T(std::declval<const T&>() + std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasSub, T(std::declval<const T&>() - std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasMul, T(std::declval<const T&>() * std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasDiv, T(std::declval<const T&>() / std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasEqual, bool(std::declval<const T&>() == std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasUnequal, bool(std::declval<const T&>() != std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasGreater, bool(std::declval<const T&>() > std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasGreaterEqual, bool(std::declval<const T&>() >= std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasSmaller, bool(std::declval<const T&>() < std::declval<const T&>()))
NURA_REFLECTION_DETECT(HasSmallerEqual, bool(std::declval<const T&>() <= std::declval<const T&>()))
#undef NURA_REFLECTION_DETECT

// The operators a native type offers. Booleans offer only equal and unequal.
template <typename T>
struct NativeOperators {
    static constexpr bool isBool = std::is_same<T, bool>::value;
    static constexpr bool isInteger = std::is_integral<T>::value && !isBool;
    static constexpr bool add = !isBool && HasAdd<T>::value;
    static constexpr bool sub = !isBool && HasSub<T>::value;
    static constexpr bool mul = !isBool && HasMul<T>::value;
    static constexpr bool div = !isBool && HasDiv<T>::value;
    static constexpr bool equal = HasEqual<T>::value;
    static constexpr bool unequal = HasUnequal<T>::value;
    static constexpr bool greater = !isBool && HasGreater<T>::value;
    static constexpr bool greaterEqual = !isBool && HasGreaterEqual<T>::value;
    static constexpr bool smaller = !isBool && HasSmaller<T>::value;
    static constexpr bool smallerEqual = !isBool && HasSmallerEqual<T>::value;

    static T doAdd(const T& a, const T& b) {
        if constexpr (isInteger) {
            using W = typename WrapType<T>::type;
            return static_cast<T>(static_cast<W>(static_cast<W>(a) + static_cast<W>(b)));
        } else {
            return T(a + b);
        }
    }
    static T doSub(const T& a, const T& b) {
        if constexpr (isInteger) {
            using W = typename WrapType<T>::type;
            return static_cast<T>(static_cast<W>(static_cast<W>(a) - static_cast<W>(b)));
        } else {
            return T(a - b);
        }
    }
    static T doMul(const T& a, const T& b) {
        if constexpr (isInteger) {
            using W = typename WrapType<T>::type;
            return static_cast<T>(static_cast<W>(static_cast<W>(a) * static_cast<W>(b)));
        } else {
            return T(a * b);
        }
    }
    static T doDiv(const T& a, const T& b) {
        if constexpr (isInteger) {
            if (b == T(0)) return T(0);
            if constexpr (std::is_signed<T>::value) {
                if (b == T(-1)) return doSub(T(0), a);
            }
            return static_cast<T>(a / b);
        } else {
            return T(a / b);
        }
    }
};

}  // namespace Detail

// A datatype whose operators are those of the native type: wrapping integer
// arithmetic, floating-point arithmetic, comparisons where T has them; booleans
// only compare for (in)equality. Operators T lacks are reported unsupported.
template <typename T>
class Datatype : public TypedDatatype<T> {
    using Ops = Detail::NativeOperators<T>;

public:
    using TypedDatatype<T>::TypedDatatype;

    bool supportsAdd() const override { return Ops::add; }
    bool supportsSub() const override { return Ops::sub; }
    bool supportsMul() const override { return Ops::mul; }
    bool supportsDiv() const override { return Ops::div; }
    bool supportsEqual() const override { return Ops::equal; }
    bool supportsUnequal() const override { return Ops::unequal; }
    bool supportsGreater() const override { return Ops::greater; }
    bool supportsGreaterEqual() const override { return Ops::greaterEqual; }
    bool supportsSmaller() const override { return Ops::smaller; }
    bool supportsSmallerEqual() const override { return Ops::smallerEqual; }

    void add(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::add)
            if (out && l && r) *static_cast<T*>(out) = Ops::doAdd(v(l), v(r));
    }
    void sub(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::sub)
            if (out && l && r) *static_cast<T*>(out) = Ops::doSub(v(l), v(r));
    }
    void mul(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::mul)
            if (out && l && r) *static_cast<T*>(out) = Ops::doMul(v(l), v(r));
    }
    void div(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::div)
            if (out && l && r) *static_cast<T*>(out) = Ops::doDiv(v(l), v(r));
    }
    void equal(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::equal)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) == v(r));
    }
    void unequal(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::unequal)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) != v(r));
    }
    void greater(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::greater)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) > v(r));
    }
    void greaterEqual(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::greaterEqual)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) >= v(r));
    }
    void smaller(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::smaller)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) < v(r));
    }
    void smallerEqual(void* out, const void* l, const void* r) const override {
        if constexpr (Ops::smallerEqual)
            if (out && l && r) *static_cast<bool*>(out) = bool(v(l) <= v(r));
    }

private:
    static const T& v(const void* p) { return *static_cast<const T*>(p); }
};

// A datatype whose operators are optional functions given after construction
// (setOperators, while the type is registered): each is supported when present.
// The standard set uses it for the vector and string types and their containers.
// It derives from TypedDatatype<T> rather than Datatype<T> so that T's own
// operators are never instantiated (std::vector declares comparisons that do not
// compile for every element type).
template <typename T>
class NFDatatype : public TypedDatatype<T> {
public:
    using ArithmeticFunction = T (*)(const T& left, const T& right);
    using ComparisonFunction = bool (*)(const T& left, const T& right);
    struct Operators {
        ArithmeticFunction add = nullptr, sub = nullptr, mul = nullptr, div = nullptr;
        ComparisonFunction equal = nullptr, unequal = nullptr, greater = nullptr, greaterEqual = nullptr,
                           smaller = nullptr, smallerEqual = nullptr;
    };

    using TypedDatatype<T>::TypedDatatype;

    void setOperators(const Operators& operators) { m_ops = operators; }
    const Operators& getOperators() const { return m_ops; }

    bool supportsAdd() const override { return m_ops.add != nullptr; }
    bool supportsSub() const override { return m_ops.sub != nullptr; }
    bool supportsMul() const override { return m_ops.mul != nullptr; }
    bool supportsDiv() const override { return m_ops.div != nullptr; }
    bool supportsEqual() const override { return m_ops.equal != nullptr; }
    bool supportsUnequal() const override { return m_ops.unequal != nullptr; }
    bool supportsGreater() const override { return m_ops.greater != nullptr; }
    bool supportsGreaterEqual() const override { return m_ops.greaterEqual != nullptr; }
    bool supportsSmaller() const override { return m_ops.smaller != nullptr; }
    bool supportsSmallerEqual() const override { return m_ops.smallerEqual != nullptr; }

    void add(void* out, const void* l, const void* r) const override { arith(m_ops.add, out, l, r); }
    void sub(void* out, const void* l, const void* r) const override { arith(m_ops.sub, out, l, r); }
    void mul(void* out, const void* l, const void* r) const override { arith(m_ops.mul, out, l, r); }
    void div(void* out, const void* l, const void* r) const override { arith(m_ops.div, out, l, r); }
    void equal(void* out, const void* l, const void* r) const override { compare(m_ops.equal, out, l, r); }
    void unequal(void* out, const void* l, const void* r) const override { compare(m_ops.unequal, out, l, r); }
    void greater(void* out, const void* l, const void* r) const override { compare(m_ops.greater, out, l, r); }
    void greaterEqual(void* out, const void* l, const void* r) const override {
        compare(m_ops.greaterEqual, out, l, r);
    }
    void smaller(void* out, const void* l, const void* r) const override { compare(m_ops.smaller, out, l, r); }
    void smallerEqual(void* out, const void* l, const void* r) const override {
        compare(m_ops.smallerEqual, out, l, r);
    }

private:
    static void arith(ArithmeticFunction f, void* out, const void* l, const void* r) {
        if (f && out && l && r) *static_cast<T*>(out) = f(*static_cast<const T*>(l), *static_cast<const T*>(r));
    }
    static void compare(ComparisonFunction f, void* out, const void* l, const void* r) {
        if (f && out && l && r) *static_cast<bool*>(out) = f(*static_cast<const T*>(l), *static_cast<const T*>(r));
    }

    Operators m_ops;
};

}}  // namespace Reflection::Datatype
}}  // namespace NURA::Common
