# A host built without the debugger: its breakpoint macros compile to nothing.
target_compile_definitions(${target} PRIVATE NURA_DEBUGGER_ENABLED=0)
