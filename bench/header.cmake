vok_bench(header_bench ${CMAKE_CURRENT_SOURCE_DIR}/header_bench.cc LIBS vokhdr vokio)
