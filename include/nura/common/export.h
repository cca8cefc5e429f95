#pragma once
// NURA_API marks the library's public classes and functions.
//
// Windows: exported from the DLL while the library itself is built
// (NURA_BUILDING_LIBRARY), imported by everything that uses it. A class's static
// data members are imported too, and GCC emits an inline (constexpr) one only
// where it is used by address or reference: a constant that users bind by
// reference is declared `static const` with its value in the class and defined
// once in the library's sources. A class template is marked NURA_TEMPLATE_API
// (below), never NURA_API.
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

// A class template defined wholly in its header: every user instantiates its own
// copy. Visible on ELF systems like the rest of the API, so that its type
// information is the library's; nothing on Windows, where marking a template for
// import would make each user's instantiation a missing import.
#if defined(_WIN32)
#define NURA_TEMPLATE_API
#else
#define NURA_TEMPLATE_API NURA_API
#endif
