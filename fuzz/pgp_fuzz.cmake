target_link_libraries(pgp_fuzz PRIVATE vokio vokcrypto)
