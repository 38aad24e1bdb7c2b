add_executable(copy_bench ${CMAKE_CURRENT_SOURCE_DIR}/copy_bench.cc)
target_link_libraries(copy_bench PRIVATE vokio)
