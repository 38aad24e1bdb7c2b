target_link_libraries(macro_fuzz PRIVATE vokio)
