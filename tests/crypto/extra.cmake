# OpenSSL's MD5 is the reference the digests are compared with.
nura_use_reference(${target} OpenSSL LINK OpenSSL::Crypto SOURCES md5_reference_test.cpp)
