vok_bench(rcfile_bench ${CMAKE_CURRENT_SOURCE_DIR}/rcfile_bench.cc LIBS voktrans)
