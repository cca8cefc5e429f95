#pragma once
// A formula tree compiled for repeated evaluation: the typed operators, constants
// and fixed-address variables become a flat array of steps, each a direct call to
// a function made for its operator, operand types and operand kinds (constant,
// address read, another step), so an evaluation makes no virtual call and no
// operand copy through the tree. Any other node (calls, the host's variables that
// read through the accessor, untyped operators) stays a step that asks the node
// itself. The result equals the tree's evaluation in every case, except that "and"
// and "or" skip a right operand whose evaluation cannot be observed (constants,
// address reads and operators over them).
//
// The tree stays the public form of a formula; the compiled form refers to it,
// so the tree must outlive it and must not change (merge, adopt or release
// operands) while it exists. Like the tree, one thread at a time evaluates it.
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/parser/formula/mathvalue.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

namespace Detail {
struct CompiledStep;

// An operand of a step: what it is follows from the step's function.
union CompiledOperand {
    const CompiledStep* step;
    const void* address;
    MathValue* node;
    bool b;
    int i;
    unsigned int u;
    long long ll;
    float f;
};

struct CompiledStep {
    // The step's function, T (*)(const CompiledStep&, VariableAccessor*) for the
    // native type T of the step's value, stored type-erased.
    using Function = void (*)();
    Function function;
    CompiledOperand left;
    CompiledOperand right;

    template <typename T>
    T run(VariableAccessor* accessor) const {
        return reinterpret_cast<T (*)(const CompiledStep&, VariableAccessor*)>(function)(*this, accessor);
    }
};
}  // namespace Detail

class NURA_API CompiledFormula : public Memory::MemoryManaged {
public:
    // Compiles `tree` (not owned) into steps from `allocator` (null: the tree's
    // own). Throws ArgumentNullException for a null tree and what the allocator
    // throws.
    explicit CompiledFormula(MathValue* tree,
                             const SharedPtr<Memory::Allocator>& allocator = SharedPtr<Memory::Allocator>());
    CompiledFormula(const CompiledFormula&) = delete;
    CompiledFormula& operator=(const CompiledFormula&) = delete;
    ~CompiledFormula() override;

    MathValue* getTree() const { return m_tree; }
    // The number of steps; 0 when the tree's datatype has no typed nodes and the
    // tree evaluates itself.
    unsigned int getStepCount() const { return m_stepCount; }

    // As the tree's evaluateUntyped: writes the value to the live value at `out`.
    void evaluateUntyped(void* out, VariableAccessor* accessor) const;
    // The value of a Boolean formula (false for a formula of another datatype).
    bool test(VariableAccessor* accessor) const { return m_result == Result::Boolean && m_root->run<bool>(accessor); }

private:
    enum class Result : unsigned char { Tree, Boolean, Integer32, UnsignedInteger32, Integer64, Float };
    class Compiler;

    MathValue* m_tree;
    SharedPtr<Memory::Allocator> m_allocator;
    Detail::CompiledStep* m_steps = nullptr;
    Detail::CompiledStep* m_root = nullptr;
    bool m_rootIsNode = false;  // the root step only asks the tree
    unsigned int m_stepCount = 0;
    Result m_result = Result::Tree;
};

}}}}  // namespace NURA::Common::Parser::Formula
