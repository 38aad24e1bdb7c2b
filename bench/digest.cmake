find_package(OpenSSL REQUIRED COMPONENTS Crypto)
vok_bench(digest_bench ${CMAKE_CURRENT_SOURCE_DIR}/digest_bench.cc LIBS vokio vokcrypto OpenSSL::Crypto)
