// Splitting and joining chains of "and" nodes.
#include <nura/common/parser/formula/mathvalue.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula {

namespace {
// The and node behind `node`, or null. Only our own and nodes can be taken apart;
// a foreign node that merely reports the code counts as a leaf.
AndMathValue* asAnd(MathValue* node) {
    if (!node || node->getOperationType() != ExpressionBase::And) return nullptr;
    return dynamic_cast<AndMathValue*>(node);
}

// Deletes the and node after taking its operands out of it.
void dissolve(AndMathValue* node, TypedMathValue<bool>*& left, TypedMathValue<bool>*& right) {
    node->releaseOperands(left, right);
    delete node;
}
}  // namespace

void ExpressionBase::splitDisjunction(Container::Vector<TypedMathValue<bool>*>& out, TypedMathValue<bool>* tree) {
    if (!tree) return;
    // Depth-first, left to right, without recursion (chains can be long). A first
    // walk takes all the memory needed, so that a failure leaves the tree whole.
    Container::Vector<TypedMathValue<bool>*> pending;
    std::size_t leaves = 0, nodes = 0;
    pending.push_back(tree);
    while (!pending.empty()) {
        TypedMathValue<bool>* current = pending.back();
        pending.pop_back();
        if (AndMathValue* chain = asAnd(current)) {
            ++nodes;
            pending.push_back(chain->getRight());
            pending.push_back(chain->getLeft());
        } else {
            ++leaves;
        }
    }
    pending.reserve(nodes + 2);
    out.reserve(out.size() + leaves);
    pending.push_back(tree);
    while (!pending.empty()) {
        TypedMathValue<bool>* current = pending.back();
        pending.pop_back();
        AndMathValue* chain = asAnd(current);
        if (!chain) {
            out.push_back(current);
            continue;
        }
        TypedMathValue<bool>* left = nullptr;
        TypedMathValue<bool>* right = nullptr;
        dissolve(chain, left, right);
        pending.push_back(right);
        pending.push_back(left);
    }
}

TypedMathValue<bool>* ExpressionBase::joinTests(Container::Vector<TypedMathValue<bool>*>& tests,
                                                const SharedPtr<Memory::Allocator>& allocator) {
    if (tests.empty()) return nullptr;
    TypedMathValue<bool>* tree = tests[0];
    for (std::size_t i = 1; i < tests.size(); ++i) {
        try {
            tree = new (allocator) AndMathValue(tree, tests[i]);
        } catch (...) {
            // Take the chain built so far apart again, leaving the tests alone.
            while (AndMathValue* node = (tree != tests[0]) ? static_cast<AndMathValue*>(tree) : nullptr) {
                TypedMathValue<bool>* left = nullptr;
                TypedMathValue<bool>* right = nullptr;
                dissolve(node, left, right);
                tree = left;
            }
            throw;
        }
    }
    return tree;
}

bool ExpressionBase::containsFunctionInDisjunction(FunctionType type, MathValue* tree) {
    MathValue* current = tree;
    while (current) {
        AndMathValue* node = asAnd(current);
        if (!node) return current->getFunctionType() == type;
        if (containsFunctionInDisjunction(type, node->getLeft())) return true;
        current = node->getRight();
    }
    return false;
}

MathValue* ExpressionBase::extractFromDisjunction(Container::Vector<MathValue*>& taken, MathValue* tree,
                                                  bool (*test)(MathValue*)) {
    if (!tree || !test) return tree;
    AndMathValue* node = asAnd(tree);
    if (!node) {
        if (!test(tree)) return tree;
        taken.push_back(tree);
        return nullptr;
    }
    const bool leftPasses = test(node->getLeft());
    const bool rightPasses = test(node->getRight());
    if (leftPasses || rightPasses) {
        taken.reserve(taken.size() + 2);
        TypedMathValue<bool>* left = nullptr;
        TypedMathValue<bool>* right = nullptr;
        dissolve(node, left, right);
        if (leftPasses) taken.push_back(left);
        if (rightPasses) taken.push_back(right);
        if (leftPasses && rightPasses) return nullptr;
        return leftPasses ? static_cast<MathValue*>(right) : static_cast<MathValue*>(left);
    }
    // Neither passes: look inside both.
    TypedMathValue<bool>* left = nullptr;
    TypedMathValue<bool>* right = nullptr;
    node->releaseOperands(left, right);
    MathValue* restLeft = extractFromDisjunction(taken, left, test);
    MathValue* restRight = extractFromDisjunction(taken, right, test);
    if (restLeft && restRight) {
        // What is left of an and chain's operand is a Boolean node again.
        node->adoptOperands(static_cast<TypedMathValue<bool>*>(restLeft),
                            static_cast<TypedMathValue<bool>*>(restRight));
        return node;
    }
    delete node;
    return restLeft ? restLeft : restRight;
}

}}}}  // namespace NURA::Common::Parser::Formula
