target_link_libraries(package_fuzz PRIVATE voksig vokhdr voklead_core vokio)
