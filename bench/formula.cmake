# The reference expression evaluator the formula trees are measured against.
find_package(muparser REQUIRED)
target_link_libraries(${target} PRIVATE muparser::muparser)
