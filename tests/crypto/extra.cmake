# OpenSSL's MD5 is the reference the digests are compared with.
find_package(OpenSSL REQUIRED)
target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
