target_link_libraries(vokio_fuzz PRIVATE vokio)
