# Coin reads VRML 2.0 and triangulates its shapes: the reference the extracted
# meshes are compared with (bounding box and surface area).
nura_use_reference(${target} Coin CONFIG LINK Coin::Coin SOURCES reference_test.cpp)
