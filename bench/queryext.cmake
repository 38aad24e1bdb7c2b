vok_bench(queryext_bench ${CMAKE_CURRENT_SOURCE_DIR}/queryext_bench.cc LIBS voktrans)
