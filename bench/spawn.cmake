vok_bench(spawn_bench ${CMAKE_CURRENT_SOURCE_DIR}/spawn_bench.cc LIBS voktrans)
