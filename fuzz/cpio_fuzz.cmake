target_link_libraries(cpio_fuzz PRIVATE voktrans)
target_include_directories(cpio_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
