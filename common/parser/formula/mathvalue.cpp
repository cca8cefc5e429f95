// The node base, class ids, typed constants of other datatypes and the logical
// operators.
#include <nura/common/exceptions/exception.h>
#include <nura/common/parser/formula/mathvalue.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

namespace {
// getNewID returns fetch_add(1) + 1, so the first id handed out is NoID + 1, and NoID itself is
// not returned until the counter wraps.
std::atomic<unsigned int> g_nextClassID{MathValueTypeIDHolder::NoID};

// Class ids by run-time type name. Kept on the process heap for the life of the
// process: ids must stay stable across library restarts, and the table is tiny.
struct ClassIDTable {
    std::mutex lock;
    std::unordered_map<std::string, unsigned int> ids;
};
// Function-local static initialisation runs once even with concurrent first callers, so there is a
// single table.
ClassIDTable& classIDTable() {
    static ClassIDTable* table = new ClassIDTable();
    return *table;
}
}  // namespace

const unsigned int MathValueTypeIDHolder::NoID;

// fetch_add is atomic, so concurrent callers each receive a distinct id.
unsigned int MathValueTypeIDHolder::getNewID() { return g_nextClassID.fetch_add(1) + 1; }

// Ids are keyed by the type-name string, so repeated calls with the same name return the same id.
// The lock spans both the lookup and the insert, so two threads asking for a new name cannot be
// given two different ids.
unsigned int MathValueTypeIDHolder::getClassID(const char* typeName) {
    ClassIDTable& table = classIDTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.ids.find(typeName);
    if (it != table.ids.end()) return it->second;
    const unsigned int id = getNewID();
    table.ids.emplace(typeName, id);
    return id;
}

namespace Detail {
// Both helpers throw a pointer made with new, so handlers receive an exception pointer rather than
// an object.
void throwNotConstant() {
    throw new Exceptions::ArgumentException("cannot init atomic value with non static value", "node");
}
void throwNullArgument(const char* name) {
    throw new Exceptions::ArgumentNullException("the node needs this operand", name);
}
}  // namespace Detail

// ---- MathValue ----

MathValue::~MathValue() = default;
// The base defaults describe a constant leaf: no operation, no function, no variables, no
// reference value and invalid operand datatypes.
bool MathValue::isConstant() const { return true; }
MathValue::Operation MathValue::getOperationType() const { return ExpressionBase::Other; }
MathValue::FunctionType MathValue::getFunctionType() const { return ExpressionBase::NoFunction; }
void MathValue::getContainingVariables(Container::Vector<unsigned int>&) const {}
// A null result from merge means "keep this node as it is"; a non-null result is a replacement for
// the caller to swap in.
MathValue* MathValue::merge() { return nullptr; }
bool MathValue::isReferenceValue() const { return false; }
void MathValue::replaceVariableAccessID(unsigned int, unsigned int) {}
DatatypeID MathValue::getLeftDatatypeID() const { return Reflection::Datatype::InvalidDatatypeID; }
DatatypeID MathValue::getRightDatatypeID() const { return Reflection::Datatype::InvalidDatatypeID; }
void* MathValue::getValueReference(VariableAccessor*) { return nullptr; }

// ---- UntypedAtomicMathValue ----

UntypedAtomicMathValue::UntypedAtomicMathValue(const Reflection::Datatype::DatatypeBase* datatype, const void* value)
    : m_datatype(datatype),
      m_value(nullptr) {
    // The node owns the value that createValue makes through its allocator, and the destructor
    // frees it with the same allocator.
    if (!datatype) Detail::throwNullArgument("datatype");
    m_value = datatype->createValue(value, getAllocator());
}

UntypedAtomicMathValue::~UntypedAtomicMathValue() { m_datatype->deleteValue(m_value, getAllocator()); }

DatatypeID UntypedAtomicMathValue::getDatatypeID() const { return m_datatype->getDatatypeID(); }

// Each evaluation assigns the stored value into out; the accessor is not needed.
void UntypedAtomicMathValue::evaluateUntyped(void* out, VariableAccessor*) { m_datatype->assignValue(m_value, out); }

// The clone creates its own value from this node's m_value instead of sharing it.
MathValue* UntypedAtomicMathValue::clone() const {
    return new (getAllocator()) UntypedAtomicMathValue(m_datatype, m_value);
}

// Identity short-circuits first. Otherwise, two constants with different datatype objects, or with
// a datatype lacking equality support, compare unequal even when their values match.
bool UntypedAtomicMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    const UntypedAtomicMathValue* o = static_cast<const UntypedAtomicMathValue*>(other);
    if (o == this) return true;
    if (o->m_datatype != m_datatype || !m_datatype->supportsEqual()) return false;
    bool same = false;
    m_datatype->equal(&same, m_value, o->m_value);
    return same;
}

unsigned int UntypedAtomicMathValue::getClassID() const { return mathValueClassID<UntypedAtomicMathValue>(); }

// The text is a fixed placeholder and does not show the value.
BasicString<char> UntypedAtomicMathValue::convertToString() const { return BasicString<char>("constantValue"); }

// ---- And, or ----

AndMathValue::AndMathValue(TypedMathValue<bool>* left, TypedMathValue<bool>* right)
    : OperatorMathValue<bool, bool, bool>(left, right) {}

// The operands are combined only after evaluateOperands has filled both; for example, left true
// and right false give false.
const bool& AndMathValue::evaluate(bool& out, VariableAccessor* accessor) {
    bool left = false, right = false;
    evaluateOperands(left, right, accessor);
    out = left && right;
    return out;
}
MathValue::Operation AndMathValue::getOperationType() const { return ExpressionBase::And; }
MathValue* AndMathValue::clone() const { return cloneOperator<AndMathValue>(); }
unsigned int AndMathValue::getClassID() const { return mathValueClassID<AndMathValue>(); }
const char* AndMathValue::getSymbol() const { return "&&"; }

OrMathValue::OrMathValue(TypedMathValue<bool>* left, TypedMathValue<bool>* right)
    : OperatorMathValue<bool, bool, bool>(left, right) {}

// This works like And but combines with ||: left false and right true give true.
const bool& OrMathValue::evaluate(bool& out, VariableAccessor* accessor) {
    bool left = false, right = false;
    evaluateOperands(left, right, accessor);
    out = left || right;
    return out;
}
MathValue::Operation OrMathValue::getOperationType() const { return ExpressionBase::Or; }
MathValue* OrMathValue::clone() const { return cloneOperator<OrMathValue>(); }
unsigned int OrMathValue::getClassID() const { return mathValueClassID<OrMathValue>(); }
const char* OrMathValue::getSymbol() const { return "||"; }

// ---- Not ----

NegatedMathValue::NegatedMathValue(TypedMathValue<bool>* operand) : m_operand(operand) {
    if (!operand) Detail::throwNullArgument("operand");
}

NegatedMathValue::~NegatedMathValue() { delete m_operand; }

// Hands ownership of the operand to the caller. Afterwards, only destroying the node is valid,
// because the other methods dereference m_operand.
TypedMathValue<bool>* NegatedMathValue::releaseOperand() {
    TypedMathValue<bool>* operand = m_operand;
    m_operand = nullptr;
    return operand;
}

const bool& NegatedMathValue::evaluate(bool& out, VariableAccessor* accessor) {
    bool value = false;
    m_operand->evaluate(value, accessor);
    out = !value;
    return out;
}

bool NegatedMathValue::isConstant() const { return m_operand->isConstant(); }

void NegatedMathValue::getContainingVariables(Container::Vector<unsigned int>& out) const {
    m_operand->getContainingVariables(out);
}

void NegatedMathValue::replaceVariableAccessID(unsigned int oldID, unsigned int newID) {
    m_operand->replaceVariableAccessID(oldID, newID);
}

// A constant operand is evaluated with a null accessor and returned as a new bool constant for the
// caller to swap in. Otherwise, only the child is folded in place, and null means no replacement.
MathValue* NegatedMathValue::merge() {
    if (isConstant()) {
        bool value = false;
        evaluate(value, nullptr);
        return new (getAllocator()) AtomicMathValue<bool>(value);
    }
    Detail::mergeChild(m_operand);
    return nullptr;
}

// The child is cloned first; if building the new node throws, the cloned child is deleted so it
// does not leak.
MathValue* NegatedMathValue::clone() const {
    TypedMathValue<bool>* operand = Detail::cloneChild(m_operand);
    try {
        return new (getAllocator()) NegatedMathValue(operand);
    } catch (...) {
        delete operand;
        throw;
    }
}

// Two negations are equal when their operands are equal.
bool NegatedMathValue::isEqual(const MathValue* other) const {
    if (!other || other->getClassID() != getClassID()) return false;
    return m_operand->isEqual(static_cast<const NegatedMathValue*>(other)->m_operand);
}

unsigned int NegatedMathValue::getClassID() const { return mathValueClassID<NegatedMathValue>(); }

// The operand's text is prefixed with "!", so an operand printing "a" gives "!a".
BasicString<char> NegatedMathValue::convertToString() const {
    BasicString<char> text("!");
    text += m_operand->convertToString();
    return text;
}

}}}}  // namespace NURA::Common::Parser::Formula
