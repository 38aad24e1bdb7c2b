target_link_libraries(legacydb_fuzz PRIVATE vokdb vokhdr vokio)
