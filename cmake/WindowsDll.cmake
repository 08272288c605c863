# kqlib.dll: exports from the module-definition file alone, a version
# resource, and the compiler runtime linked in so the DLL imports only
# Windows system DLLs. Beside it: kqlib.def, its export table in the syntax
# Microsoft's tools read, and kqlib.lib, the import library Visual Studio
# links, made from that file.
set(def_source ${PROJECT_SOURCE_DIR}/interface/kqlib.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_source})
file(READ ${def_source} def_text)

# The table's rows: internal 32-bit symbol (Get_Event@4), ordinal, exported
# name (_Get_Event@4).
string(REGEX MATCHALL "\n[ \t]+[A-Za-z_]+@[0-9]+[ \t]+@[0-9]+[ \t]+==[ \t]+[^ \t\n]+" def_rows "${def_text}")
list(LENGTH def_rows def_row_count)
if(NOT def_row_count EQUAL 9)
    message(FATAL_ERROR "${def_source}: ${def_row_count} export rows read, not 9")
endif()
string(CONCAT host_def "; kqlib.dll's export table (ordinal base 1). Visual Studio's lib.exe\n"
    "; makes an import library from it: lib /def:kqlib.def /out:kqlib.lib\n")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    string(APPEND host_def "; /machine:x64. The decorated names at 1 to 9 are the 32-bit DLL's;\n"
        "; the plain names at 10 to 18 are what 64-bit hosts look up.\n")
else()
    string(APPEND host_def "; /machine:x86. Every function is stdcall.\n")
endif()
string(APPEND host_def "LIBRARY kqlib.dll\nEXPORTS\n")
set(plain_rows "")
foreach(row IN LISTS def_rows)
    string(REGEX MATCH "([A-Za-z_]+)@[0-9]+[ \t]+@([0-9]+)[ \t]+==[ \t]+([^ \t\n]+)" _ "${row}")
    set(function ${CMAKE_MATCH_1})
    set(ordinal ${CMAKE_MATCH_2})
    set(exported ${CMAKE_MATCH_3})
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        # No stdcall decoration on 64 bits: every name is an alias of the
        # plain symbol, the decorated ones for hosts ported from 32 bits, the
        # plain ones, 9 ordinals further on, for the rest.
        math(EXPR plain_ordinal "${ordinal} + ${def_row_count}")
        string(APPEND host_def "    ${exported} = ${function} @${ordinal}\n")
        string(APPEND plain_rows "    ${function} @${plain_ordinal}\n")
    else()
        string(APPEND host_def "    ${exported} @${ordinal}\n")
    endif()
endforeach()
string(APPEND host_def "${plain_rows}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kqlib.def CONTENT "${host_def}" @ONLY)

# The linker reads the 64-bit table as written for hosts. On 32 bits GNU ld
# reads a .def's names without the underscore the compiler puts before C
# symbols, so the Microsoft form (_Get_Event@4 @1) would name a symbol that
# does not exist: that build links with the source's own form.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(link_def ${PROJECT_BINARY_DIR}/kqlib.def)
else()
    set(link_def ${def_source})
endif()

configure_file(${PROJECT_SOURCE_DIR}/interface/kqlib.rc.in ${PROJECT_BINARY_DIR}/kqlib.rc @ONLY)

target_sources(kqlib PRIVATE ${link_def} ${PROJECT_BINARY_DIR}/kqlib.rc)
set_target_properties(kqlib PROPERTIES PREFIX "" OUTPUT_NAME kqlib)
# No stdcall fix-up: an export whose symbol lacks its "@N" is a link error,
# not a silently cdecl export.
target_link_options(kqlib PRIVATE -static-libgcc -static-libstdc++ -static
    LINKER:--disable-stdcall-fixup)

# kqlib.lib, made as Visual Studio's lib.exe makes it from the same file:
# LLVM's lld-link, which reads and writes Microsoft's formats, given the
# .def and no objects writes the import library alone.
find_program(KQLIB_LLD_LINK NAMES lld-link lld-link-14 DOC "LLVM's Microsoft-compatible linker (Debian package lld)")
if(NOT KQLIB_LLD_LINK)
    message(FATAL_ERROR "lld-link not found (Debian package lld): it makes kqlib.lib for Visual Studio hosts")
endif()
# Global: the tests link a host with it too.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KQLIB_MS_MACHINE x64 CACHE INTERNAL "")
else()
    set(KQLIB_MS_MACHINE x86 CACHE INTERNAL "")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/kqlib.lib
    COMMAND ${KQLIB_LLD_LINK} /nologo /machine:${KQLIB_MS_MACHINE} /def:${PROJECT_BINARY_DIR}/kqlib.def
        /out:${PROJECT_BINARY_DIR}/kqlib.lib
    DEPENDS ${PROJECT_BINARY_DIR}/kqlib.def
    COMMENT "Making kqlib.lib from kqlib.def")
add_custom_target(kqlib_ms_implib ALL DEPENDS ${PROJECT_BINARY_DIR}/kqlib.lib)
