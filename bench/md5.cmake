# OpenSSL's MD5 is the speed the builder is measured against.
find_package(OpenSSL REQUIRED)
target_link_libraries(${target} PRIVATE OpenSSL::Crypto)
