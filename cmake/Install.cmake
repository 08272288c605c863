# Install: the library, its header, a CMake package (kqlib::kqlib) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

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
