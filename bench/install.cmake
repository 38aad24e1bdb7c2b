vok_bench(install_bench ${CMAKE_CURRENT_SOURCE_DIR}/install_bench.cc LIBS voktrans)
target_include_directories(install_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
