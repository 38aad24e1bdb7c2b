vok_bench(copy_bench ${CMAKE_CURRENT_SOURCE_DIR}/copy_bench.cc LIBS vokio)
