vok_bench(gzdio_bench ${CMAKE_CURRENT_SOURCE_DIR}/gzdio_bench.cc LIBS vokio)
