target_link_libraries(fadio_fuzz PRIVATE vokdb vokio)
