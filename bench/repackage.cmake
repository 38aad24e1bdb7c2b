vok_bench(repackage_bench ${CMAKE_CURRENT_SOURCE_DIR}/repackage_bench.cc LIBS voktrans)
target_include_directories(repackage_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/transaction)
