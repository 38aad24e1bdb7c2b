vok_bench(fsmgoals_bench ${CMAKE_CURRENT_SOURCE_DIR}/fsmgoals_bench.cc LIBS voktrans)
target_include_directories(fsmgoals_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
