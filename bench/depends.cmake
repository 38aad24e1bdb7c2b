vok_bench(depends_bench ${CMAKE_CURRENT_SOURCE_DIR}/depends_bench.cc LIBS voktrans)
target_include_directories(depends_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
