#pragma once
// Helpers shared by the node implementations.
#include <nura/common/parser/formula/mathvalue.h>

namespace NURA { namespace Common { namespace Parser { namespace Formula { namespace Detail {

// Folds a child node in place, but only when the replacement keeps the child's
// datatype: the parent laid out its argument slot or scratch value for it.
inline void mergeKeepingType(MathValue*& node) {
    MathValue* replacement = node->merge();
    if (!replacement) return;
    if (replacement->getDatatypeID() != node->getDatatypeID()) {
        delete replacement;
        return;
    }
    delete node;
    node = replacement;
}

}}}}}  // namespace NURA::Common::Parser::Formula::Detail
