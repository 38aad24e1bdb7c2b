vok_bench(macro_bench ${CMAKE_CURRENT_SOURCE_DIR}/macro_bench.cc LIBS vokio)
