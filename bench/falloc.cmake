vok_bench(falloc_bench ${CMAKE_CURRENT_SOURCE_DIR}/falloc_bench.cc LIBS vokdb vokio)
