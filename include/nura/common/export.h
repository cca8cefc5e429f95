#pragma once
// NURA_API marks the library's public classes and functions.
//
// Windows: exported from the DLL while the library itself is built
// (NURA_BUILDING_LIBRARY), imported by everything that uses it. A class's
// `static constexpr` data members are imported too, so one that is used by address
// or reference (ODR-used) needs a definition in the library's sources; a class
// template is never marked itself: its instantiations that cross the DLL boundary
// are declared `extern template class NURA_API ...` in its header and instantiated
// once in the library.
// Elsewhere: everything else is hidden (the library is built with
// -fvisibility=hidden).
#if defined(_WIN32)
#if defined(NURA_BUILDING_LIBRARY)
#define NURA_API __declspec(dllexport)
#else
#define NURA_API __declspec(dllimport)
#endif
#else
#define NURA_API __attribute__((visibility("default")))
#endif
