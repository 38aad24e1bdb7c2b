vok_bench(psm_bench ${CMAKE_CURRENT_SOURCE_DIR}/psm_bench.cc LIBS voktrans)
target_include_directories(psm_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
