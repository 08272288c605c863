# Release packages (cpack): from the deb preset's build the Debian packages
# libkqlib1, libkqlib-dev, kqmon and python3-kqlib, one per install
# component (Install.cmake); from each Windows build a zip,
# kqlib-<version>-win32.zip or -win64.zip, holding what `cmake --install`
# puts in its tree. The files are stripped.
set(KQLIB_MAINTAINER "the kqlib authors <kqlib@example.org>" CACHE STRING
    "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME kqlib)
set(CPACK_PACKAGE_VENDOR "the kqlib authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(kqlib_about "kqlib turns the bytes that a host program receives from up to five
serial boxes into events and time stamps, through nine C functions.")
set(CPACK_PACKAGE_DESCRIPTION "${kqlib_about}
The release holds the library, its header, CMake and pkg-config files, and
kqmon, a command-line host that reads live boxes or captures and prints
their events.")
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
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
    set(CPACK_GENERATOR ZIP)
elseif(KQLIB_DEBIAN_LAYOUT)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime dev kqmon python)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SOURCE kqlib)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KQLIB_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Each package's description begins with its own synopsis line; an
    # empty common summary keeps cpack from putting one before it.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
    set(exact "(= ${PROJECT_VERSION})")

    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KQLIB_PACKAGE_runtime})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "serial boxes' bytes to events and time stamps (library)
${kqlib_about}
This package holds the shared library.")
    # The shlibs file lets other packages' shlibdeps derive a dependency on
    # this one; the trigger has the loader's cache renewed. (cpack's own
    # shlibs option would call ldconfig from maintainer scripts instead.)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${PROJECT_BINARY_DIR}/debian/shlibs @ONLY)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
        ${PROJECT_BINARY_DIR}/debian/shlibs ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

    set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KQLIB_PACKAGE_dev})
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KQLIB_PACKAGE_runtime} ${exact}")
    set(CPACK_DEBIAN_DEV_DESCRIPTION "serial boxes' bytes to events and time stamps (development)
${kqlib_about}
This package holds the header, the static library, and the CMake and
pkg-config files a host builds with.")

    set(CPACK_DEBIAN_KQMON_PACKAGE_NAME ${KQLIB_PACKAGE_kqmon})
    set(CPACK_DEBIAN_KQMON_PACKAGE_SECTION utils)
    # Its dependencies on libc6 and the C++ runtime are derived; the one on
    # the library, which no installed package provides yet, is written out.
    set(CPACK_DEBIAN_KQMON_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
    set(CPACK_DEBIAN_KQMON_PACKAGE_DEPENDS "${KQLIB_PACKAGE_runtime} ${exact}")
    set(CPACK_DEBIAN_KQMON_DESCRIPTION "shows and records the events of serial boxes, with kqlib
kqmon reads boxes from serial devices, capture files or standard input,
hands their bytes to kqlib and prints the events as a table, JSON lines or
CSV; it records sessions and replays them as they happened.")
    include(${CMAKE_CURRENT_LIST_DIR}/Service.cmake)

    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KQLIB_PACKAGE_python})
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    # It carries libkqsession, its native part, so it is built for one
    # architecture and its dependencies on the C and C++ runtimes are derived.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${KQLIB_PACKAGE_runtime} (>= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "serial boxes' bytes to events and time stamps (Python 3)
${kqlib_about}
This package gives Python programs the library through ctypes, and
recorded sessions, bulk decoding and live boxes through its native part.")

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

    foreach(component IN LISTS CPACK_COMPONENTS_ALL)
        kqlib_doc_dir(${component} doc_dir)
        install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_BINARY_DIR}/debian/copyright
            DESTINATION ${doc_dir} COMPONENT ${component})
        # Lintian's tags that stay, each with its reason in the file.
        set(overrides ${CMAKE_CURRENT_LIST_DIR}/debian/${KQLIB_PACKAGE_${component}}.lintian-overrides)
        if(EXISTS ${overrides})
            install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
                RENAME ${KQLIB_PACKAGE_${component}} COMPONENT ${component})
        endif()
    endforeach()
endif()

include(CPack)
