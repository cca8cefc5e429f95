# OpenSSL's MD5 is the speed the builder is measured against.
nura_use_reference(${target} OpenSSL LINK OpenSSL::Crypto WHOLE_TARGET)
