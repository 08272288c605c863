# kqlib_install_man_page(PAGE): installs a manual page the way Debian keeps
# them, compressed with gzip -9n (no name or time stamp, so the file is the
# same on every build), under share/man/manN by its section.
find_program(KQLIB_GZIP gzip REQUIRED)
function(kqlib_install_man_page page)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
    set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${KQLIB_GZIP} -9n -c ${page} > ${compressed}
        DEPENDS ${page}
        VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
