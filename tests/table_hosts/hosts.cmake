# Hosts written from the documented export table alone (host.h), never from
# kqlib.h, as programs for the original 32-bit kqlib.dll were. Included by
# tests/CMakeLists.txt, so that its Wine set-up covers these tests too.
set(table_hosts ${CMAKE_CURRENT_LIST_DIR})

function(kqlib_table_host name)
    add_executable(${name} ${table_hosts}/host.c ${table_hosts}/host.h ${table_hosts}/call.c ${ARGN})
    set_target_properties(${name} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
        target_sources(${name} PRIVATE ${table_hosts}/thunk_i386.S)
    endif()
endfunction()

if(WIN32)
    enable_language(ASM)
    # Import libraries made with the toolchain's dlltool from the documented
    # table: one by name (the host's import table names _Get_Event@4 ...),
    # one with every entry NONAME (imports by ordinal alone). 64-bit symbols
    # carry no "@N".
    file(READ ${table_hosts}/table.def def_text)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        string(REGEX REPLACE "\n([ \t]+[A-Za-z_]+)@[0-9]+" "\n\\1" def_text "${def_text}")
    endif()
    string(REGEX REPLACE "(@[0-9]+) == [^\n]+" "\\1 NONAME" noname_text "${def_text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/table_named.def "${def_text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/table_noname.def "${noname_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table_hosts}/table.def)

    foreach(kind named noname)
        set(implib ${CMAKE_CURRENT_BINARY_DIR}/libtable_${kind}.a)
        add_custom_command(OUTPUT ${implib}
            COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_CURRENT_BINARY_DIR}/table_${kind}.def -l ${implib}
            DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/table_${kind}.def)
        add_custom_target(table_${kind}_implib DEPENDS ${implib})
        kqlib_table_host(table_host_${kind} ${table_hosts}/linked.c)
        add_dependencies(table_host_${kind} table_${kind}_implib kqlib)
        target_link_libraries(table_host_${kind} PRIVATE ${implib})
        kqlib_program_test(table_host_${kind} table_host_${kind})
    endforeach()
    kqlib_table_host(table_host_loaded ${table_hosts}/loaded.c)
    add_dependencies(table_host_loaded kqlib)
    kqlib_program_test(table_host_loaded table_host_loaded)
    # The 64-bit DLL's plain names, which 64-bit hosts look up.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        kqlib_table_host(table_host_plain ${table_hosts}/loaded.c)
        target_compile_definitions(table_host_plain PRIVATE TABLE_HOST_PLAIN_NAMES)
        add_dependencies(table_host_plain kqlib)
        kqlib_program_test(table_host_plain table_host_plain)
    endif()

    # What the import tables name, read off the files: runs without Wine.
    add_test(NAME table_host_imports
        COMMAND bash ${table_hosts}/check_imports.sh ${CMAKE_OBJDUMP}
            $<TARGET_FILE:table_host_named> $<TARGET_FILE:table_host_noname> $<TARGET_FILE:table_host_loaded>)
    set_tests_properties(table_host_imports PROPERTIES LABELS files)
else()
    # The same host linked against libkqlib.so, and its hash compared with
    # the Windows builds' under Wine: the DLLs must answer every call alike.
    kqlib_table_host(table_host ${table_hosts}/linked.c)
    target_link_libraries(table_host PRIVATE kqlib)
    add_test(NAME table_host COMMAND table_host)
    foreach(bits 32 64)
        if(KQLIB_WIN${bits}_DLL)
            get_filename_component(windows_build ${KQLIB_WIN${bits}_DLL} DIRECTORY)
            set(wine_run ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
            set(plain_host ${windows_build}/table_host_plain.exe)
            if(bits EQUAL 32)
                set(wine_run ${PROJECT_SOURCE_DIR}/cmake/wine32-run.sh)
                set(plain_host "")
            endif()
            add_test(NAME table_host_hash_win${bits}
                COMMAND bash ${table_hosts}/compare_hash.sh $<TARGET_FILE:table_host> ${wine_run}
                    ${windows_build}/table_host_named.exe ${windows_build}/table_host_noname.exe
                    ${windows_build}/table_host_loaded.exe ${plain_host})
            set_tests_properties(table_host_hash_win${bits} PROPERTIES LABELS windows)
        endif()
    endforeach()
    if(TEST table_host_hash_win32)
        set_property(TEST table_host_hash_win32 APPEND PROPERTY LABELS wine32)
    endif()
endif()
