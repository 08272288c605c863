# Release packages (cpack): from a native build a Debian package,
# kqlib_<version>_amd64.deb; from each Windows build a zip,
# kqlib-<version>-win32.zip or -win64.zip. Each holds what `cmake --install`
# puts in its tree, stripped.
set(KQLIB_MAINTAINER "the kqlib authors <kqlib@example.org>" CACHE STRING
    "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME kqlib)
set(CPACK_PACKAGE_VENDOR "the kqlib authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION "\
kqlib turns the bytes that a host program receives from up to five serial
boxes into events and time stamps, through nine C functions. This package
holds the shared library, its header, CMake and pkg-config files, and kqmon,
a command-line host that reads live boxes or captures and prints their
events.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME kqlib-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME kqlib-${PROJECT_VERSION}-win32)
    endif()
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KQLIB_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The shlibs file lets other packages' shlibdeps derive a dependency on
    # this one; the trigger has the loader's cache renewed. (cpack's own
    # shlibs option would call ldconfig from maintainer scripts instead.)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
        ${PROJECT_BINARY_DIR}/debian/shlibs ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

    # Debian keeps a package's changelog and copyright in its doc folder; the
    # version here is a native one (no Debian revision), so the changelog is
    # changelog.gz in Debian's format.
    set(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
    file(STRINGS ${changelog} latest LIMIT_COUNT 1)
    if(NOT latest MATCHES "^kqlib \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "cmake/debian/changelog begins with '${latest}': "
            "add an entry for version ${PROJECT_VERSION}")
    endif()
    find_program(KQLIB_GZIP gzip REQUIRED)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
    execute_process(COMMAND ${KQLIB_GZIP} -9n -c ${changelog}
        OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

    # The licence text as a copyright-format paragraph: indented, blank
    # lines written as " .".
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE KQLIB_LICENSE_TEXT)
    string(STRIP "${KQLIB_LICENSE_TEXT}" KQLIB_LICENSE_TEXT)
    string(REPLACE "\n\n" "\n.\n" KQLIB_LICENSE_TEXT "${KQLIB_LICENSE_TEXT}")
    string(REPLACE "\n" "\n " KQLIB_LICENSE_TEXT " ${KQLIB_LICENSE_TEXT}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_BINARY_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(CPack)
