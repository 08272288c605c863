# kqlib_install_man_page(PAGE): installs a manual page the way Debian keeps
# them, compressed with gzip -9n (no name or time stamp, so the file is the
# same on every build), under share/man/manN by its section.
#
# The page names the installed sample as /usr/share/doc/kqlib/examples; the
# install writes the folder it really went to, under the prefix given when
# installing, so the page's examples run as written.
find_program(KQLIB_GZIP gzip REQUIRED)
function(kqlib_install_man_page page)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-9])$" "\\1" section ${name})
    set(staged ${PROJECT_BINARY_DIR}/man/${name})
    install(CODE "
        file(READ \"${page}\" text)
        string(REPLACE /usr/share/doc/kqlib/examples \"\${CMAKE_INSTALL_PREFIX}/${KQLIB_EXAMPLES_DIR}\" text \"\${text}\")
        file(WRITE \"${staged}\" \"\${text}\")
        execute_process(COMMAND \"${KQLIB_GZIP}\" -9nf \"${staged}\" COMMAND_ERROR_IS_FATAL ANY)")
    install(FILES ${staged}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
