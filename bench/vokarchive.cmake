vok_bench(vokarchive_bench ${CMAKE_CURRENT_SOURCE_DIR}/vokarchive_bench.cc LIBS voksig vokhdr voklead_core vokio)
target_compile_definitions(vokarchive_bench PRIVATE VOKARCHIVE_BIN="$<TARGET_FILE:vokarchive>")
add_dependencies(vokarchive_bench vokarchive)
