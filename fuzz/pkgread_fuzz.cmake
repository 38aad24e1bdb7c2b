target_link_libraries(pkgread_fuzz PRIVATE vokpkg voksig vokhdr voklead_core vokio)
