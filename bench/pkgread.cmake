vok_bench(pkgread_bench ${CMAKE_CURRENT_SOURCE_DIR}/pkgread_bench.cc LIBS vokpkg voksig vokhdr voklead_core vokio)
