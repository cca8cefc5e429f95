# Coin reads VRML 2.0 and triangulates its shapes: the reference the extracted
# meshes are compared with (bounding box and surface area).
find_package(Coin CONFIG REQUIRED)
target_link_libraries(${target} PRIVATE Coin::Coin)
