vok_bench(order_bench ${CMAKE_CURRENT_SOURCE_DIR}/order_bench.cc LIBS voktrans)
target_include_directories(order_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
