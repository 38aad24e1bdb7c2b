vok_bench(dbi_bench ${CMAKE_CURRENT_SOURCE_DIR}/dbi_bench.cc LIBS vokdb vokio)
