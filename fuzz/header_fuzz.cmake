target_link_libraries(header_fuzz PRIVATE vokhdr vokio)
