#pragma once
// NURA_API marks the library's public classes and functions; everything else is
// hidden (the library is built with -fvisibility=hidden).
#if defined(NURA_BUILDING_LIBRARY)
#define NURA_API __attribute__((visibility("default")))
#else
#define NURA_API __attribute__((visibility("default")))
#endif
