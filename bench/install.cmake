vok_bench(install_bench ${CMAKE_CURRENT_SOURCE_DIR}/install_bench.cc LIBS voktrans)
