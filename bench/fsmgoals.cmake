# The package fixtures of the file state machine's tests (a header listing
# a tree) serve the benchmark too.
if(TARGET voktestsupport)
  vok_bench(fsmgoals_bench ${CMAKE_CURRENT_SOURCE_DIR}/fsmgoals_bench.cc LIBS voktrans voktestsupport)
  target_include_directories(fsmgoals_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
