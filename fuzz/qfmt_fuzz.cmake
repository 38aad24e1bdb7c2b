target_link_libraries(qfmt_fuzz PRIVATE vokhdr vokio)
