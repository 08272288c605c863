# kqlib.dll: exports from the module-definition file alone, a version
# resource, and the compiler runtime linked in so the DLL imports only
# Windows system DLLs.
set(def_source ${PROJECT_SOURCE_DIR}/interface/kqlib.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_source})
file(READ ${def_source} def_text)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    # No stdcall decoration on 64 bits: the internal symbols are plain.
    string(REGEX REPLACE "\n([ \t]+[A-Za-z_]+)@[0-9]+" "\n\\1" def_text "${def_text}")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kqlib.def CONTENT "${def_text}" @ONLY)

configure_file(${PROJECT_SOURCE_DIR}/interface/kqlib.rc.in ${PROJECT_BINARY_DIR}/kqlib.rc @ONLY)

target_sources(kqlib PRIVATE ${PROJECT_BINARY_DIR}/kqlib.def ${PROJECT_BINARY_DIR}/kqlib.rc)
set_target_properties(kqlib PROPERTIES PREFIX "" OUTPUT_NAME kqlib)
# No stdcall fix-up: an export whose symbol lacks its "@N" is a link error,
# not a silently cdecl export.
target_link_options(kqlib PRIVATE -static-libgcc -static-libstdc++ -static
    LINKER:--disable-stdcall-fixup)
