# The servers of the network tests (tests/support) serve the benchmark too.
vok_bench(net_bench ${CMAKE_CURRENT_SOURCE_DIR}/net_bench.cc LIBS vokio)
target_sources(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/netserver.cc)
target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(net_bench PRIVATE VOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
find_package(Threads REQUIRED)
target_link_libraries(net_bench PRIVATE Threads::Threads)
