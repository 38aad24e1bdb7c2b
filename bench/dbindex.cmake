vok_bench(dbindex_bench ${CMAKE_CURRENT_SOURCE_DIR}/dbindex_bench.cc LIBS vokdb vokhdr vokio)
target_include_directories(dbindex_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
