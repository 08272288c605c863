# Install: the library, its header, a CMake package (kqlib::kqlib and
# kqlib::kqlib_static), a pkg-config file, the README, docs and licence, and
# the sample session.
#
# Each file belongs to a component, and each Debian package is made of one
# (Packaging.cmake): runtime, the shared library (libkqlib1); dev, what a
# host builds with (libkqlib-dev); kqmon, the tool with its manual page and
# the sample (kqmon); python, the Python package (python3-kqlib, in the
# Debian layout, where pip is not the way in; on Windows python/kqlib with
# its DLL, for the zips). The doc component, the README, docs/ and LICENSE,
# goes into a plain install and the Windows zips.
include(CMakePackageConfigHelpers)

option(KQLIB_DEBIAN_LAYOUT
    "Lay out the install as the Debian packages hold it: a doc folder per package, the Python package" OFF)

set(KQLIB_PACKAGE_runtime libkqlib${PROJECT_VERSION_MAJOR})
set(KQLIB_PACKAGE_dev libkqlib-dev)
set(KQLIB_PACKAGE_kqmon kqmon)
set(KQLIB_PACKAGE_python python3-kqlib)

# The folder a component's documentation goes to: on Debian each package's
# own, elsewhere kqlib's (Windows: the top of the tree).
function(kqlib_doc_dir component out)
    if(KQLIB_DEBIAN_LAYOUT)
        set(${out} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KQLIB_PACKAGE_${component}} PARENT_SCOPE)
    elseif(WIN32)
        set(${out} . PARENT_SCOPE)
    else()
        set(${out} ${CMAKE_INSTALL_DOCDIR} PARENT_SCOPE)
    endif()
endfunction()

# Installed programs find the installed library relative to themselves, so
# the tree runs wherever it is put (--prefix, moved, unpacked from a package).
file(RELATIVE_PATH KQLIB_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(KQLIB_PROGRAM_RPATH "$ORIGIN/${KQLIB_BIN_TO_LIB}")

set(KQLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kqlib)

install(TARGETS kqlib EXPORT kqlibTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(TARGET kqlib_static)
    install(TARGETS kqlib_static EXPORT kqlibTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
install(EXPORT kqlibTargets NAMESPACE kqlib:: DESTINATION ${KQLIB_CMAKE_DIR} COMPONENT dev)
# Visual Studio's way in, beside mingw's libkqlib.dll.a: the import library
# kqlib.lib and the export table it is made from (WindowsDll.cmake).
if(WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/kqlib.lib ${PROJECT_BINARY_DIR}/kqlib.def
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kqlibConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kqlibConfig.cmake
    INSTALL_DESTINATION ${KQLIB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kqlibConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/kqlibConfig.cmake
    ${PROJECT_BINARY_DIR}/kqlibConfigVersion.cmake
    DESTINATION ${KQLIB_CMAKE_DIR} COMPONENT dev)

# The pkg-config file: under /usr it names the system's folders, which
# pkg-config then leaves out (`pkg-config --cflags --libs kqlib` prints
# -lkqlib); under any other prefix it finds the prefix from where it lies,
# so the install can be moved. Which one is decided when installing, since
# --prefix may differ from the prefix configured.
file(RELATIVE_PATH KQLIB_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(KQLIB_PC_PREFIX "\${pcfiledir}/${KQLIB_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kqlib.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/relocatable/kqlib.pc @ONLY)
set(KQLIB_PC_PREFIX /usr)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kqlib.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/usr/kqlib.pc @ONLY)
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(kqlib_pc ${PROJECT_BINARY_DIR}/pkgconfig/usr/kqlib.pc)
    else()
        set(kqlib_pc ${PROJECT_BINARY_DIR}/pkgconfig/relocatable/kqlib.pc)
    endif()
    file(COPY_FILE \${kqlib_pc} ${PROJECT_BINARY_DIR}/pkgconfig/kqlib.pc)"
    COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/kqlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The README with the docs it links to, and the licence. In the Debian
# layout the licence is each package's copyright file (Packaging.cmake) and
# the README and docs go with the development package; kqmon's package has
# the README and kqmon's own pages (with the picture of the sample session
# the README shows), laid out alike, so kqmon alone comes with its user
# documentation.
if(KQLIB_DEBIAN_LAYOUT)
    kqlib_doc_dir(dev readme_dir)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${readme_dir} COMPONENT dev)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${readme_dir}/docs COMPONENT dev)
    kqlib_doc_dir(kqmon kqmon_doc_dir)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kqmon_doc_dir} COMPONENT kqmon)
    install(FILES
        ${PROJECT_SOURCE_DIR}/docs/kqmon.md
        ${PROJECT_SOURCE_DIR}/docs/timing.md
        ${PROJECT_SOURCE_DIR}/docs/session-format.md
        ${PROJECT_SOURCE_DIR}/docs/sample-session.svg
        DESTINATION ${kqmon_doc_dir}/docs COMPONENT kqmon)
else()
    kqlib_doc_dir(doc readme_dir)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${readme_dir} COMPONENT doc)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${readme_dir}/docs COMPONENT doc)
endif()

# The sample session, for kqmon's manual page and for trying kqmon out:
# share/doc/kqlib/examples (Debian: kqmon's doc folder; Windows: examples
# at the top of the tree).
if(WIN32)
    set(KQLIB_EXAMPLES_DIR examples)
else()
    kqlib_doc_dir(kqmon examples_doc_dir)
    set(KQLIB_EXAMPLES_DIR ${examples_doc_dir}/examples)
endif()
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/box0.bin
    ${PROJECT_SOURCE_DIR}/examples/box1.bin
    ${PROJECT_SOURCE_DIR}/examples/box4.bin
    ${PROJECT_SOURCE_DIR}/examples/session.idx
    DESTINATION ${KQLIB_EXAMPLES_DIR} COMPONENT kqmon)
# The subscriber of kqmon's manual page goes with the sample: it reads what
# kqmon publishes and needs pyzmq, not kqlib; so does the C sender of
# markers, which needs libzmq. The Windows builds publish
# nothing.
if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/subscribe.py ${PROJECT_SOURCE_DIR}/examples/send_marker.c
        DESTINATION ${KQLIB_EXAMPLES_DIR} COMPONENT kqmon)
endif()

# The Python package's files, wherever it is installed whole.
set(KQLIB_PYTHON_FILES __init__.py _library.py _native.py live.py marker.py session.py py.typed)
list(TRANSFORM KQLIB_PYTHON_FILES PREPEND ${PROJECT_SOURCE_DIR}/python/kqlib/)

# Windows: the Python package with its own copy of kqlib.dll, which it
# finds beside itself (python/kqlib, for PYTHONPATH or site-packages), and
# the C# declarations.
if(WIN32)
    install(FILES ${KQLIB_PYTHON_FILES} DESTINATION python/kqlib COMPONENT python)
    # A copy of bin/kqlib.dll as installed (stripped): stripping it again
    # would give it another time stamp.
    install(CODE "
        set(kqlib_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kqlib.dll\")
        set(python_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/python/kqlib/kqlib.dll\")
        message(STATUS \"Installing: \${python_dll}\")
        file(COPY_FILE \"\${kqlib_dll}\" \"\${python_dll}\")
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${python_dll}\")"
        COMPONENT python)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/Kqlib.cs DESTINATION ${KQLIB_EXAMPLES_DIR} COMPONENT doc)
endif()

# Debian's Python finds a package in /usr/lib/python3/dist-packages with
# nothing set; the library it loads is libkqlib1's, through the loader's
# cache.
if(KQLIB_DEBIAN_LAYOUT)
    install(FILES ${KQLIB_PYTHON_FILES}
        DESTINATION lib/python3/dist-packages/kqlib COMPONENT python)
endif()

# The Python package's example programs, in its doc folder (Debian:
# python3-kqlib's; a plain install: kqlib's, beside the sample).
if(NOT WIN32)
    kqlib_doc_dir(python python_doc_dir)
    install(FILES
        ${PROJECT_SOURCE_DIR}/examples/live_box.py
        ${PROJECT_SOURCE_DIR}/examples/reaction_times.py
        ${PROJECT_SOURCE_DIR}/examples/replay_capture.py
        ${PROJECT_SOURCE_DIR}/examples/session_intervals.py
        DESTINATION ${python_doc_dir}/examples COMPONENT python)
endif()
