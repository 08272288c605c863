# Install: the library, its header, a CMake package (kqlib::kqlib), a
# pkg-config file, the README and the licence.
include(CMakePackageConfigHelpers)

# Installed programs find the installed library relative to themselves, so
# the tree runs wherever it is put (--prefix, moved, unpacked from a package).
file(RELATIVE_PATH KQLIB_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(KQLIB_PROGRAM_RPATH "$ORIGIN/${KQLIB_BIN_TO_LIB}")

set(KQLIB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kqlib)

install(TARGETS kqlib EXPORT kqlibTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kqlibTargets NAMESPACE kqlib:: DESTINATION ${KQLIB_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kqlibConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kqlibConfig.cmake
    INSTALL_DESTINATION ${KQLIB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kqlibConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/kqlibConfig.cmake
    ${PROJECT_BINARY_DIR}/kqlibConfigVersion.cmake
    DESTINATION ${KQLIB_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so the install
# can be moved or made with --prefix.
file(RELATIVE_PATH KQLIB_PC_TO_PREFIX
    /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kqlib.pc.in ${PROJECT_BINARY_DIR}/kqlib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kqlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Windows users find the README and the licence at the top of the tree.
if(WIN32)
    set(KQLIB_DOC_DIR .)
else()
    set(KQLIB_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KQLIB_DOC_DIR})
