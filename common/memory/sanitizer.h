#pragma once
// NURA_ASAN is defined when AddressSanitizer instruments this build: the free
// list then poisons its headers and free elements, and the per-thread caches in
// front of it step aside so that every block passes the poisoning.
#if defined(__SANITIZE_ADDRESS__)
#define NURA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NURA_ASAN 1
#endif
#endif
