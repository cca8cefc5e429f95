# The reference expression evaluator the formula trees are measured against.
nura_use_reference(${target} muparser LINK muparser::muparser WHOLE_TARGET)
