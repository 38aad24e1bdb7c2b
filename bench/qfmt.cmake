vok_bench(qfmt_bench ${CMAKE_CURRENT_SOURCE_DIR}/qfmt_bench.cc LIBS vokhdr vokio)
