vok_bench(pgp_bench ${CMAKE_CURRENT_SOURCE_DIR}/pgp_bench.cc LIBS vokio vokcrypto)
target_compile_definitions(pgp_bench PRIVATE VOK_PGP_FIXTURES="${PROJECT_SOURCE_DIR}/tests/vokio/pgp")
