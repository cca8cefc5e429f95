#pragma once
// The nodes of a formula tree. A formula is built once (by Expression::parse) and
// evaluated many times, for instance each time a conditional breakpoint is
// reached, so evaluation is one virtual call per node and allocates nothing.
//
// Every node knows the datatype id of its value (the process-wide datatype
// manager's, see ReflectionInterface; build and delete trees while it lives).
// Leaves are constants, variables and function calls; inner nodes are operators.
// Operators exist typed, for the fast native types (bool, int, unsigned int,
// long long, float), computing directly, and untyped, for every other datatype,
// delegating to the datatype object.
//
// Ownership: nodes are made from an allocator (`new (allocator) X(...)`), own
// their children and delete them, and clone from their own allocator. A
// constructor that throws leaves its child nodes with the caller.
//
// Evaluation rules:
//  - the left operand is evaluated before the right; "and" and "or" evaluate
//    both operands always (no short-circuit), so calls on the right always run;
//  - integer +, -, * wrap around in the operand width (computed unsigned, so
//    signed overflow is defined); int, long long compare signed, unsigned int
//    unsigned;
//  - integer division truncates toward zero. A division by zero gives 0, and the
//    smallest signed value divided by -1 gives the smallest value again (the
//    wrapped negation), where the processor would trap; the datatype objects'
//    own division does the same;
//  - float operators compute in double precision and store the result as float;
//  - comparisons are exact; "smaller" is computed as right greater than left.
//    With a NaN operand every comparison is false except "unequal", which is true;
//  - when Integer32 and UnsignedInteger32 operands meet, the node computes in the
//    left operand's type (the right value is taken bit for bit).
//
// Untyped evaluation writes to a live value of the node's datatype (a value
// constructed before, such as a FunctionArgumentList slot); typed evaluation
// assigns to `out` and returns it. One thread at a time evaluates a tree: untyped
// operators and calls keep their operand values in scratch storage of the node.
// Nodes hold datatype objects of the process-wide manager; delete trees before
// the last ReflectionInterface::close.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/formula/expressionbase.h>
#include <nura/common/parser/formula/variable.h>
#include <nura/common/reflection/datatype.h>
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/reflectionids.h>
#include <nura/common/reflection/reflectioninterface.h>

#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

using Reflection::Datatype::DatatypeID;
using Reflection::Function::FunctionID;

// Hands out the class ids that structural equality compares. Each node class
// keeps the id it receives on first use; the first id handed out is 0.
class NURA_API MathValueTypeIDHolder {
public:
    static const unsigned int NoID = 0xFFFFFFFFu;  // defined in the library: see export.h
    // The next id of the process-wide counter (which starts at NoID, so the
    // first answer is 0).
    static unsigned int getNewID();
    // The id of the node class with the run-time type name `typeName`, handed
    // out on its first request. Keyed by name so that a class gets one id even
    // when its code is instantiated both in the library and in the host.
    static unsigned int getClassID(const char* typeName);
};

// The class id of node class C.
template <typename C>
unsigned int mathValueClassID() {
    static const unsigned int id = MathValueTypeIDHolder::getClassID(typeid(C).name());
    return id;
}

namespace Detail {
// The id of native type T in the process-wide datatype manager (invalid when
// there is none or T is not registered).
template <typename T>
DatatypeID datatypeIDOf() {
    const Reflection::Datatype::DatatypeManager* manager = Reflection::ReflectionInterface::getDatatypeManager();
    return manager ? manager->getDatatypeIDOf<T>() : Reflection::Datatype::InvalidDatatypeID;
}

// Throws Exceptions::ArgumentException "cannot init atomic value with non static value".
[[noreturn]] NURA_API void throwNotConstant();
// Throws Exceptions::ArgumentNullException for the named argument.
[[noreturn]] NURA_API void throwNullArgument(const char* name);

// Structural sameness of two constants: floating values compare by their bits
// (so a NaN constant equals itself).
template <typename T>
bool sameValue(const T& a, const T& b) {
    if constexpr (std::is_floating_point<T>::value)
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bits are the point (NaN equals itself)
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    else
        return a == b;
}

// The typed operators' arithmetic.
template <typename T>
struct Arithmetic {
    static constexpr bool isInteger = std::is_integral<T>::value && !std::is_same<T, bool>::value;
    using U = std::conditional_t<isInteger, std::make_unsigned_t<std::conditional_t<isInteger, T, int>>, T>;

    static T add(T a, T b) {
        if constexpr (isInteger)
            return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
        else
            return static_cast<T>(static_cast<double>(a) + static_cast<double>(b));
    }
    static T sub(T a, T b) {
        if constexpr (isInteger)
            return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
        else
            return static_cast<T>(static_cast<double>(a) - static_cast<double>(b));
    }
    static T mul(T a, T b) {
        if constexpr (isInteger)
            return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
        else
            return static_cast<T>(static_cast<double>(a) * static_cast<double>(b));
    }
    static T div(T a, T b) {
        if constexpr (isInteger) {
            if (b == T(0)) return T(0);
            if constexpr (std::is_signed<T>::value) {
                if (b == T(-1)) return sub(T(0), a);
            }
            return static_cast<T>(a / b);
        } else {
            return static_cast<T>(static_cast<double>(a) / static_cast<double>(b));
        }
    }
};
}  // namespace Detail

// The node of a formula tree.
class NURA_API MathValue : public Memory::MemoryManaged {
public:
    using Operation = ExpressionBase::Operation;
    using FunctionType = ExpressionBase::FunctionType;

    MathValue() = default;
    MathValue(const MathValue&) = delete;
    MathValue& operator=(const MathValue&) = delete;
    // Deletes the children.
    ~MathValue() override;

    // The datatype id of the node's value.
    virtual DatatypeID getDatatypeID() const = 0;
    // Whether the value is known without evaluation context (constants and
    // operators over constants; never variables and calls).
    virtual bool isConstant() const;
    virtual Operation getOperationType() const;
    virtual FunctionType getFunctionType() const;
    // Appends the access ids of the variables the tree reads.
    virtual void getContainingVariables(Container::Vector<unsigned int>& out) const;
    // Constant folding: a replacement node (from this node's allocator; the caller
    // deletes this node and uses it) or null, after folding inside the children.
    virtual MathValue* merge();
    // Whether getValueReference gives the address of the value itself.
    virtual bool isReferenceValue() const;
    virtual void replaceVariableAccessID(unsigned int oldID, unsigned int newID);
    // Operators: the operands' datatype ids; others: InvalidDatatypeID.
    virtual DatatypeID getLeftDatatypeID() const;
    virtual DatatypeID getRightDatatypeID() const;
    // Writes the value to the live value at `out` (of the node's datatype).
    virtual void evaluateUntyped(void* out, VariableAccessor* accessor) = 0;
    // Variables: the address of the value itself; others: null.
    virtual void* getValueReference(VariableAccessor* accessor);
    // A deep copy of the same class, from this node's allocator.
    virtual MathValue* clone() const = 0;
    // Structural equality: same class and equal parts.
    virtual bool isEqual(const MathValue* other) const = 0;
    virtual unsigned int getClassID() const = 0;
    // Compact text: operators join their operands' texts with their symbols.
    virtual BasicString<char> convertToString() const = 0;
};

// A node whose value has the native type T.
template <typename T>
class NURA_TEMPLATE_API TypedMathValue : public MathValue {
public:
    using ValueType = T;

    TypedMathValue() : m_datatype(Detail::datatypeIDOf<T>()) {}

    DatatypeID getDatatypeID() const override { return m_datatype; }
    // Stores the value in `out` and returns it.
    virtual const T& evaluate(T& out, VariableAccessor* accessor) = 0;
    void evaluateUntyped(void* out, VariableAccessor* accessor) override { evaluate(*static_cast<T*>(out), accessor); }

private:
    DatatypeID m_datatype;
};

namespace Detail {
// Asks `child` to fold; a replacement of the right type takes its place (the
// child is deleted), any other answer is dropped.
template <typename Node>
void mergeChild(Node*& child) {
    if (!child) return;
    MathValue* replacement = child->merge();
    if (!replacement) return;
    Node* typed = dynamic_cast<Node*>(replacement);
    if (!typed) {
        delete replacement;
        return;
    }
    delete child;
    child = typed;
}
template <typename Node>
Node* cloneChild(const Node* child) {
    return child ? static_cast<Node*>(child->clone()) : nullptr;
}
}  // namespace Detail

// Typed constant: bool, int, unsigned int, long long, float or BasicString<char>.
template <typename T>
class NURA_TEMPLATE_API AtomicMathValue : public TypedMathValue<T> {
public:
    explicit AtomicMathValue(const T& value) : m_value(value) {}
    // The value of a constant node of type T, evaluated without an accessor.
    // Throws Exceptions::ArgumentException "cannot init atomic value with non
    // static value" when the node is not constant (or not of type T).
    explicit AtomicMathValue(MathValue& node) : m_value() {
        TypedMathValue<T>* typed = dynamic_cast<TypedMathValue<T>*>(&node);
        if (!typed || !node.isConstant()) Detail::throwNotConstant();
        typed->evaluate(m_value, nullptr);
    }

    const T& getValue() const { return m_value; }
    void setValue(const T& value) { m_value = value; }

    const T& evaluate(T& out, VariableAccessor*) override {
        out = m_value;
        return out;
    }
    MathValue* clone() const override { return new (this->getAllocator()) AtomicMathValue<T>(m_value); }
    bool isEqual(const MathValue* other) const override {
        if (!other || other->getClassID() != getClassID()) return false;
        return Detail::sameValue(m_value, static_cast<const AtomicMathValue<T>*>(other)->m_value);
    }
    unsigned int getClassID() const override { return mathValueClassID<AtomicMathValue<T>>(); }
    BasicString<char> convertToString() const override { return BasicString<char>("constantValue"); }

private:
    T m_value;
};

// Constant of a datatype without typed nodes; holds its own copy of the value.
class NURA_API UntypedAtomicMathValue : public MathValue {
public:
    // Copies `value` (the default value when null) with the datatype object,
    // into memory from the node's allocator. Throws ArgumentNullException for a
    // null datatype.
    UntypedAtomicMathValue(const Reflection::Datatype::DatatypeBase* datatype, const void* value);
    ~UntypedAtomicMathValue() override;

    const Reflection::Datatype::DatatypeBase* getDatatype() const { return m_datatype; }
    const void* getValue() const { return m_value; }

    DatatypeID getDatatypeID() const override;
    void evaluateUntyped(void* out, VariableAccessor* accessor) override;
    MathValue* clone() const override;
    // Same datatype and values equal by the datatype's "equal" (false when the
    // datatype cannot compare).
    bool isEqual(const MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override;

private:
    const Reflection::Datatype::DatatypeBase* m_datatype;
    void* m_value;
};

// Base of variable nodes (the debugger's variables derive from it): never
// constant; the derived class reads the value through its accessor.
template <typename T>
class NURA_TEMPLATE_API VariableMathValue : public TypedMathValue<T> {
public:
    bool isConstant() const override { return false; }
    BasicString<char> convertToString() const override { return BasicString<char>("variable"); }
};

namespace Detail {
// `node`, or ArgumentNullException for the named argument when it is null.
NURA_API MathValue* requireNode(MathValue* node, const char* name);

// The parts of a call node: the function id, up to 10 argument nodes, the
// argument list they are evaluated into and, for member calls, the object node
// with its datatype and scratch storage.
class NURA_API CallData {
public:
    // Takes the argument nodes (and the object node) only when construction
    // succeeds. Throws ArgumentOutOfRangeException beyond 10 arguments and
    // whatever the argument list throws.
    CallData(FunctionID id, const Container::Vector<MathValue*>& arguments, MathValue* object,
             const Reflection::Datatype::DatatypeBase* objectType, const SharedPtr<Memory::Allocator>& allocator);
    // A deep copy (nodes cloned), from `allocator`.
    CallData(const CallData& other, const SharedPtr<Memory::Allocator>& allocator);
    CallData(const CallData&) = delete;
    CallData& operator=(const CallData&) = delete;
    ~CallData();

    // Evaluates the object (first) and the arguments into their storage and
    // calls: a function through the accessor's registrar, a member function
    // through the object's datatype. False when the call did not run (no
    // accessor or registrar, the function not bound, the arguments refused);
    // `result` is then left untouched.
    bool run(void* result, VariableAccessor* accessor);

    FunctionID getFunctionID() const { return m_id; }
    unsigned int getArgumentCount() const { return m_count; }
    MathValue* getArgument(unsigned int index) const { return index < m_count ? m_arguments[index] : nullptr; }
    MathValue* getObject() const { return m_object; }
    const Reflection::Function::FunctionArgumentList& getArgumentList() const { return m_list; }

    void getContainingVariables(Container::Vector<unsigned int>& out) const;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID);
    void mergeChildren();
    bool isEqual(const CallData& other) const;

private:
    static Reflection::Function::Signature signatureOf(const Container::Vector<MathValue*>& arguments);
    static Reflection::Function::Signature signatureOf(const CallData& other);
    void cloneNodes(const CallData& other);

    FunctionID m_id;
    unsigned int m_count = 0;
    MathValue* m_arguments[Reflection::Function::FunctionArgumentList::MaxArguments] = {};
    Reflection::Function::FunctionArgumentList m_list;
    MathValue* m_object = nullptr;
    const Reflection::Datatype::DatatypeBase* m_objectType = nullptr;
    void* m_objectValue = nullptr;
    SharedPtr<Memory::Allocator> m_allocator;
};
}  // namespace Detail

namespace Detail {
// What the typed call nodes share: the call record and every operation that only
// forwards to it. Self is the concrete node (for clone, equality and class id).
template <typename T, typename Self>
class TypedCallMathValue : public VariableMathValue<T> {
public:
    FunctionID getFunctionID() const { return m_call.getFunctionID(); }
    unsigned int getArgumentCount() const { return m_call.getArgumentCount(); }
    MathValue* getArgument(unsigned int index) const { return m_call.getArgument(index); }

    const T& evaluate(T& out, VariableAccessor* accessor) override {
        if (!m_call.run(&out, accessor)) out = T();
        return out;
    }
    void getContainingVariables(Container::Vector<unsigned int>& out) const override {
        m_call.getContainingVariables(out);
    }
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override {
        m_call.replaceVariableAccessID(oldID, newID);
    }
    // Calls are not folded (they need an accessor); their arguments are.
    MathValue* merge() override {
        m_call.mergeChildren();
        return nullptr;
    }
    MathValue* clone() const override { return new (this->getAllocator()) Self(static_cast<const Self&>(*this), 0); }
    bool isEqual(const MathValue* other) const override {
        if (!other || other->getClassID() != getClassID()) return false;
        return m_call.isEqual(static_cast<const TypedCallMathValue*>(static_cast<const Self*>(other))->m_call);
    }
    unsigned int getClassID() const override { return mathValueClassID<Self>(); }

protected:
    template <typename... Args>
    explicit TypedCallMathValue(Args&&... args) : m_call(std::forward<Args>(args)..., this->getAllocator()) {}
    TypedCallMathValue(const TypedCallMathValue& other, int) : m_call(other.m_call, this->getAllocator()) {}
    const CallData& call() const { return m_call; }

private:
    CallData m_call;
};
}  // namespace Detail

// Call of a declared function returning bool, int, unsigned int, long long, float
// or BasicString<char>. Never constant. When the call does not run (no accessor
// or registrar, the function not bound) the value is T's default. The argument
// nodes (at most 10) are evaluated, in order, straight into the call's argument
// list, typed by the nodes' datatypes; they become the node's own once the
// constructor returns.
template <typename T>
class NURA_TEMPLATE_API FunctionMathValue : public Detail::TypedCallMathValue<T, FunctionMathValue<T>> {
    using Base = Detail::TypedCallMathValue<T, FunctionMathValue<T>>;
    friend Base;

public:
    FunctionMathValue(FunctionID id, const Container::Vector<MathValue*>& arguments)
        : Base(id, arguments, nullptr, nullptr) {}

    MathValue::FunctionType getFunctionType() const override { return ExpressionBase::DeclaredFunction; }
    BasicString<char> convertToString() const override { return BasicString<char>("functioncall"); }

private:
    FunctionMathValue(const FunctionMathValue& other, int) : Base(static_cast<const Base&>(other), 0) {}
};

// Call of a declared function returning any other datatype. When the call does
// not run, the output value is left as it was.
class NURA_API UntypedFunctionMathValue : public MathValue {
public:
    UntypedFunctionMathValue(FunctionID id, DatatypeID returnType, const Container::Vector<MathValue*>& arguments);

    FunctionID getFunctionID() const { return m_call.getFunctionID(); }
    unsigned int getArgumentCount() const { return m_call.getArgumentCount(); }
    MathValue* getArgument(unsigned int index) const { return m_call.getArgument(index); }

    DatatypeID getDatatypeID() const override { return m_returnType; }
    bool isConstant() const override;
    FunctionType getFunctionType() const override;
    void getContainingVariables(Container::Vector<unsigned int>& out) const override;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override;
    MathValue* merge() override;
    void evaluateUntyped(void* out, VariableAccessor* accessor) override;
    MathValue* clone() const override;
    bool isEqual(const MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override;

private:
    UntypedFunctionMathValue(const UntypedFunctionMathValue& other, int);
    DatatypeID m_returnType;
    Detail::CallData m_call;
};

// Call of a member function of a datatype (through its datatype object) on the
// value of the object node, returning bool, int, unsigned int, long long or
// float. The object is evaluated first, then the arguments. When the object node
// is a reference value the function works on the value itself (so a setter
// changes the variable); otherwise on a copy. When the call does not run the
// value is T's default.
template <typename T>
class NURA_TEMPLATE_API DatatypeFunctionMathValue : public Detail::TypedCallMathValue<T, DatatypeFunctionMathValue<T>> {
    using Base = Detail::TypedCallMathValue<T, DatatypeFunctionMathValue<T>>;
    friend Base;

public:
    // `objectType` is the datatype object of the object node's datatype (null:
    // looked up in the process-wide manager; ArgumentException when unknown).
    DatatypeFunctionMathValue(MathValue* object, FunctionID memberFunction,
                              const Container::Vector<MathValue*>& arguments,
                              const Reflection::Datatype::DatatypeBase* objectType = nullptr)
        : Base(memberFunction, arguments, Detail::requireNode(object, "object"), objectType) {}

    MathValue* getObject() const { return this->call().getObject(); }
    MathValue::FunctionType getFunctionType() const override { return ExpressionBase::MemberFunction; }
    BasicString<char> convertToString() const override { return BasicString<char>("memberfunction"); }

private:
    DatatypeFunctionMathValue(const DatatypeFunctionMathValue& other, int) : Base(static_cast<const Base&>(other), 0) {}
};

// Member function call returning any other datatype; the output is left as it
// was when the call does not run.
class NURA_API UntypedDatatypeFunctionMathValue : public MathValue {
public:
    UntypedDatatypeFunctionMathValue(MathValue* object, FunctionID memberFunction, DatatypeID returnType,
                                     const Container::Vector<MathValue*>& arguments,
                                     const Reflection::Datatype::DatatypeBase* objectType = nullptr);

    MathValue* getObject() const { return m_call.getObject(); }
    FunctionID getFunctionID() const { return m_call.getFunctionID(); }
    unsigned int getArgumentCount() const { return m_call.getArgumentCount(); }
    MathValue* getArgument(unsigned int index) const { return m_call.getArgument(index); }

    DatatypeID getDatatypeID() const override { return m_returnType; }
    bool isConstant() const override;
    FunctionType getFunctionType() const override;
    void getContainingVariables(Container::Vector<unsigned int>& out) const override;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override;
    MathValue* merge() override;
    void evaluateUntyped(void* out, VariableAccessor* accessor) override;
    MathValue* clone() const override;
    bool isEqual(const MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override;

private:
    UntypedDatatypeFunctionMathValue(const UntypedDatatypeFunctionMathValue& other, int);
    DatatypeID m_returnType;
    Detail::CallData m_call;
};

// Base of the typed binary operators: result type R, operand types L and Rt.
template <typename R, typename L, typename Rt>
class NURA_TEMPLATE_API OperatorMathValue : public TypedMathValue<R> {
public:
    using LeftType = L;
    using RightType = Rt;

    // Takes both operands (ArgumentNullException when one is null).
    OperatorMathValue(TypedMathValue<L>* left, TypedMathValue<Rt>* right) : m_left(left), m_right(right) {
        if (!left) Detail::throwNullArgument("left");
        if (!right) Detail::throwNullArgument("right");
    }
    ~OperatorMathValue() override {
        delete m_left;
        delete m_right;
    }

    TypedMathValue<L>* getLeft() const { return m_left; }
    TypedMathValue<Rt>* getRight() const { return m_right; }
    // Hands both operands to the caller; the node then owns nothing (and must not
    // be evaluated any more).
    void releaseOperands(TypedMathValue<L>*& left, TypedMathValue<Rt>*& right) {
        left = m_left;
        right = m_right;
        m_left = nullptr;
        m_right = nullptr;
    }
    // Gives a node whose operands were released new ones (ArgumentNullException
    // when one is null; the node keeps none then).
    void adoptOperands(TypedMathValue<L>* left, TypedMathValue<Rt>* right) {
        if (!left) Detail::throwNullArgument("left");
        if (!right) Detail::throwNullArgument("right");
        m_left = left;
        m_right = right;
    }

    bool isConstant() const override { return m_left->isConstant() && m_right->isConstant(); }
    void getContainingVariables(Container::Vector<unsigned int>& out) const override {
        m_left->getContainingVariables(out);
        m_right->getContainingVariables(out);
    }
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override {
        m_left->replaceVariableAccessID(oldID, newID);
        m_right->replaceVariableAccessID(oldID, newID);
    }
    DatatypeID getLeftDatatypeID() const override { return m_left->getDatatypeID(); }
    DatatypeID getRightDatatypeID() const override { return m_right->getDatatypeID(); }
    // Both operands constant: a constant holding the value; otherwise the
    // operands are folded in place and null is returned.
    MathValue* merge() override {
        if (isConstant()) {
            R value{};
            this->evaluate(value, nullptr);
            return new (this->getAllocator()) AtomicMathValue<R>(value);
        }
        Detail::mergeChild(m_left);
        Detail::mergeChild(m_right);
        return nullptr;
    }
    bool isEqual(const MathValue* other) const override {
        if (!other || other->getClassID() != this->getClassID()) return false;
        const OperatorMathValue* o = static_cast<const OperatorMathValue*>(other);
        return m_left->isEqual(o->m_left) && m_right->isEqual(o->m_right);
    }
    BasicString<char> convertToString() const override {
        BasicString<char> text = m_left->convertToString();
        text += getSymbol();
        text += m_right->convertToString();
        return text;
    }

protected:
    virtual const char* getSymbol() const = 0;

    // A copy of the node of class Node with cloned operands.
    template <typename Node>
    MathValue* cloneOperator() const {
        TypedMathValue<L>* left = Detail::cloneChild(m_left);
        TypedMathValue<Rt>* right = nullptr;
        try {
            right = Detail::cloneChild(m_right);
            return new (this->getAllocator()) Node(left, right);
        } catch (...) {
            delete left;
            delete right;
            throw;
        }
    }
    // Evaluates the left operand, then the right one (converted to L).
    void evaluateOperands(L& left, L& right, VariableAccessor* accessor) {
        m_left->evaluate(left, accessor);
        if constexpr (std::is_same<L, Rt>::value) {
            m_right->evaluate(right, accessor);
        } else {
            Rt value{};
            m_right->evaluate(value, accessor);
            right = static_cast<L>(value);
        }
    }

    TypedMathValue<L>* m_left;
    TypedMathValue<Rt>* m_right;
};

// The typed binary operators. Arithmetic: result of the left type. Comparisons:
// bool. Instantiated for (int, int), (unsigned int, unsigned int), (int, unsigned
// int), (unsigned int, int), (long long, long long) and (float, float); Equal and
// Unequal also for (bool, bool).
#define NURA_FORMULA_ARITHMETIC_NODE(Name, Code, Symbol, Op)                                                   \
    template <typename L, typename Rt = L>                                                                     \
    class NURA_TEMPLATE_API Name : public OperatorMathValue<L, L, Rt> {                                        \
    public:                                                                                                    \
        Name(TypedMathValue<L>* left, TypedMathValue<Rt>* right) : OperatorMathValue<L, L, Rt>(left, right) {} \
        const L& evaluate(L& out, VariableAccessor* accessor) override {                                       \
            L left{}, right{};                                                                                 \
            this->evaluateOperands(left, right, accessor);                                                     \
            out = Detail::Arithmetic<L>::Op(left, right);                                                      \
            return out;                                                                                        \
        }                                                                                                      \
        MathValue::Operation getOperationType() const override { return ExpressionBase::Code; }                \
        MathValue* clone() const override { return this->template cloneOperator<Name>(); }                     \
        unsigned int getClassID() const override { return mathValueClassID<Name>(); }                          \
                                                                                                               \
    protected:                                                                                                 \
        const char* getSymbol() const override { return Symbol; }                                              \
    };

NURA_FORMULA_ARITHMETIC_NODE(AdditionMathValue, Addition, "+", add)
NURA_FORMULA_ARITHMETIC_NODE(SubstractionMathValue, Substraction, "-", sub)
NURA_FORMULA_ARITHMETIC_NODE(MultiplicationMathValue, Multiplication, "*", mul)
NURA_FORMULA_ARITHMETIC_NODE(DivisionMathValue, Division, "/", div)
#undef NURA_FORMULA_ARITHMETIC_NODE

// `Expr` compares the values `left` and `right` (both of type L).
#define NURA_FORMULA_COMPARISON_NODE(Name, Code, Symbol, Expr)                                                    \
    template <typename L, typename Rt = L>                                                                        \
    class NURA_TEMPLATE_API Name : public OperatorMathValue<bool, L, Rt> {                                        \
    public:                                                                                                       \
        Name(TypedMathValue<L>* left, TypedMathValue<Rt>* right) : OperatorMathValue<bool, L, Rt>(left, right) {} \
        const bool& evaluate(bool& out, VariableAccessor* accessor) override {                                    \
            L left{}, right{};                                                                                    \
            this->evaluateOperands(left, right, accessor);                                                        \
            out = (Expr);                                                                                         \
            return out;                                                                                           \
        }                                                                                                         \
        MathValue::Operation getOperationType() const override { return ExpressionBase::Code; }                   \
        MathValue* clone() const override { return this->template cloneOperator<Name>(); }                        \
        unsigned int getClassID() const override { return mathValueClassID<Name>(); }                             \
                                                                                                                  \
    protected:                                                                                                    \
        const char* getSymbol() const override { return Symbol; }                                                 \
    };

NURA_FORMULA_COMPARISON_NODE(SmallerMathValue, Smaller, "<", right > left)
NURA_FORMULA_COMPARISON_NODE(SmallerEqualMathValue, SmallerEqual, "<=", right >= left)
NURA_FORMULA_COMPARISON_NODE(EqualMathValue, Equal, "==", left == right)
NURA_FORMULA_COMPARISON_NODE(GreaterEqualMathValue, GreaterEqual, ">=", left >= right)
NURA_FORMULA_COMPARISON_NODE(GreaterMathValue, Greater, ">", left > right)
NURA_FORMULA_COMPARISON_NODE(UnequalMathValue, Unequal, "!=", left != right)
#undef NURA_FORMULA_COMPARISON_NODE

// Logical and: both operands are always evaluated, left first.
class NURA_API AndMathValue : public OperatorMathValue<bool, bool, bool> {
public:
    AndMathValue(TypedMathValue<bool>* left, TypedMathValue<bool>* right);
    const bool& evaluate(bool& out, VariableAccessor* accessor) override;
    Operation getOperationType() const override;
    MathValue* clone() const override;
    unsigned int getClassID() const override;

protected:
    const char* getSymbol() const override;
};

// Logical or: both operands are always evaluated, left first.
class NURA_API OrMathValue : public OperatorMathValue<bool, bool, bool> {
public:
    OrMathValue(TypedMathValue<bool>* left, TypedMathValue<bool>* right);
    const bool& evaluate(bool& out, VariableAccessor* accessor) override;
    Operation getOperationType() const override;
    MathValue* clone() const override;
    unsigned int getClassID() const override;

protected:
    const char* getSymbol() const override;
};

// Logical not.
class NURA_API NegatedMathValue : public TypedMathValue<bool> {
public:
    // Takes the operand (ArgumentNullException when null).
    explicit NegatedMathValue(TypedMathValue<bool>* operand);
    ~NegatedMathValue() override;

    TypedMathValue<bool>* getOperand() const { return m_operand; }
    // Hands the operand to the caller; the node then owns nothing.
    TypedMathValue<bool>* releaseOperand();

    const bool& evaluate(bool& out, VariableAccessor* accessor) override;
    bool isConstant() const override;
    void getContainingVariables(Container::Vector<unsigned int>& out) const override;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override;
    MathValue* merge() override;
    MathValue* clone() const override;
    bool isEqual(const MathValue* other) const override;
    unsigned int getClassID() const override;
    BasicString<char> convertToString() const override;

private:
    TypedMathValue<bool>* m_operand;
};

namespace Detail {
// The parts of an untyped binary node: the operands' datatype object, both
// operands and a scratch value of that datatype for each.
class NURA_API UntypedOperands {
public:
    // Takes the operands only when construction succeeds (ArgumentNullException
    // for a null datatype or operand).
    UntypedOperands(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right,
                    const SharedPtr<Memory::Allocator>& allocator);
    UntypedOperands(const UntypedOperands&) = delete;
    UntypedOperands& operator=(const UntypedOperands&) = delete;
    ~UntypedOperands();

    // Evaluates left, then right, into the scratch values.
    void evaluate(VariableAccessor* accessor) {
        m_left->evaluateUntyped(m_leftValue, accessor);
        m_right->evaluateUntyped(m_rightValue, accessor);
    }
    const void* leftValue() const { return m_leftValue; }
    const void* rightValue() const { return m_rightValue; }

    const Reflection::Datatype::DatatypeBase* datatype() const { return m_datatype; }
    MathValue* left() const { return m_left; }
    MathValue* right() const { return m_right; }

    bool isConstant() const;
    void getContainingVariables(Container::Vector<unsigned int>& out) const;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID);
    void mergeChildren();
    bool isEqual(const UntypedOperands& other) const;
    BasicString<char> convertToString(const char* symbol) const;
    // Clones of both operands (the caller owns them; both or neither).
    void cloneOperands(MathValue*& left, MathValue*& right) const;
    // A new untyped node of class Node over clones of both operands.
    template <typename Node>
    MathValue* cloneAs(const SharedPtr<Memory::Allocator>& allocator) const {
        MathValue* left = nullptr;
        MathValue* right = nullptr;
        cloneOperands(left, right);
        try {
            return new (allocator) Node(m_datatype, left, right);
        } catch (...) {
            delete left;
            delete right;
            throw;
        }
    }

private:
    const Reflection::Datatype::DatatypeBase* m_datatype;
    MathValue* m_left;
    MathValue* m_right;
    void* m_leftValue;
    void* m_rightValue;
    SharedPtr<Memory::Allocator> m_allocator;
};
}  // namespace Detail

// Base of arithmetic on datatypes without typed nodes: the datatype object's
// operation computes the result, of the operands' datatype. An operation the
// datatype does not provide leaves the output as it was.
class NURA_API UntypedOperatorMathValue : public MathValue {
public:
    UntypedOperatorMathValue(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right);

    const Reflection::Datatype::DatatypeBase* getDatatype() const { return m_operands.datatype(); }
    MathValue* getLeft() const { return m_operands.left(); }
    MathValue* getRight() const { return m_operands.right(); }

    DatatypeID getDatatypeID() const override;
    bool isConstant() const override;
    void getContainingVariables(Container::Vector<unsigned int>& out) const override;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override;
    DatatypeID getLeftDatatypeID() const override;
    DatatypeID getRightDatatypeID() const override;
    // Constant operands: an UntypedAtomicMathValue holding the result (not when
    // the datatype lacks the operation: evaluation would keep the output's value).
    MathValue* merge() override;
    void evaluateUntyped(void* out, VariableAccessor* accessor) override;
    bool isEqual(const MathValue* other) const override;
    BasicString<char> convertToString() const override;

protected:
    // Applies the datatype's operation to the scratch values.
    virtual void apply(void* out) const = 0;
    // Whether the datatype provides the operation.
    virtual bool isSupported() const = 0;
    virtual const char* getSymbol() const = 0;
    template <typename Node>
    MathValue* cloneOperator() const {
        return m_operands.template cloneAs<Node>(getAllocator());
    }

    Detail::UntypedOperands m_operands;
};

#define NURA_FORMULA_UNTYPED_ARITHMETIC_NODE(Name, Symbol)                                           \
    class NURA_API Name : public UntypedOperatorMathValue {                                          \
    public:                                                                                          \
        Name(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right); \
        MathValue* clone() const override;                                                           \
        unsigned int getClassID() const override;                                                    \
                                                                                                     \
    protected:                                                                                       \
        void apply(void* out) const override;                                                        \
        bool isSupported() const override;                                                           \
        const char* getSymbol() const override { return Symbol; }                                    \
    };
NURA_FORMULA_UNTYPED_ARITHMETIC_NODE(UntypedAdditionMathValue, "+")
NURA_FORMULA_UNTYPED_ARITHMETIC_NODE(UntypedSubstractionMathValue, "-")
NURA_FORMULA_UNTYPED_ARITHMETIC_NODE(UntypedMultiplicationMathValue, "*")
NURA_FORMULA_UNTYPED_ARITHMETIC_NODE(UntypedDivisionMathValue, "/")
#undef NURA_FORMULA_UNTYPED_ARITHMETIC_NODE

// Base of comparisons on datatypes without typed nodes (Boolean result). A
// comparison the datatype does not provide gives false.
class NURA_API UntypedComparisionMathValue : public TypedMathValue<bool> {
public:
    UntypedComparisionMathValue(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right);

    const Reflection::Datatype::DatatypeBase* getDatatype() const { return m_operands.datatype(); }
    MathValue* getLeft() const { return m_operands.left(); }
    MathValue* getRight() const { return m_operands.right(); }

    const bool& evaluate(bool& out, VariableAccessor* accessor) override;
    bool isConstant() const override;
    void getContainingVariables(Container::Vector<unsigned int>& out) const override;
    void replaceVariableAccessID(unsigned int oldID, unsigned int newID) override;
    DatatypeID getLeftDatatypeID() const override;
    DatatypeID getRightDatatypeID() const override;
    // Constant operands: an AtomicMathValue<bool> holding the result.
    MathValue* merge() override;
    bool isEqual(const MathValue* other) const override;
    BasicString<char> convertToString() const override;

protected:
    virtual void apply(bool* out) const = 0;
    virtual const char* getSymbol() const = 0;
    template <typename Node>
    MathValue* cloneOperator() const {
        return m_operands.template cloneAs<Node>(getAllocator());
    }

    Detail::UntypedOperands m_operands;
};

#define NURA_FORMULA_UNTYPED_COMPARISON_NODE(Name, Symbol)                                           \
    class NURA_API Name : public UntypedComparisionMathValue {                                       \
    public:                                                                                          \
        Name(const Reflection::Datatype::DatatypeBase* datatype, MathValue* left, MathValue* right); \
        Operation getOperationType() const override;                                                 \
        MathValue* clone() const override;                                                           \
        unsigned int getClassID() const override;                                                    \
                                                                                                     \
    protected:                                                                                       \
        void apply(bool* out) const override;                                                        \
        const char* getSymbol() const override { return Symbol; }                                    \
    };
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedSmallerMathValue, "<")
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedSmallerEqualMathValue, "<=")
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedEqualMathValue, "==")
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedGreaterEqualMathValue, ">=")
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedGreaterMathValue, ">")
NURA_FORMULA_UNTYPED_COMPARISON_NODE(UntypedUnequalMathValue, "!=")
#undef NURA_FORMULA_UNTYPED_COMPARISON_NODE

}}}}  // namespace NURA::Common::Parser::Formula
