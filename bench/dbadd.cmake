vok_bench(dbadd_bench ${CMAKE_CURRENT_SOURCE_DIR}/dbadd_bench.cc LIBS vokdb vokio)
