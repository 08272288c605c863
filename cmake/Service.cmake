# kqmon as a lab service, in the kqmon Debian package: the unit template
# kqmon@.service (one instance per rig, each with its /etc/kqmon/RIG.conf),
# an example rig's file, kept as a conffile, and the maintainer script that
# makes the system user the unit runs as.
install(FILES ${PROJECT_SOURCE_DIR}/tools/service/kqmon@.service
    DESTINATION /lib/systemd/system COMPONENT kqmon)
install(FILES ${PROJECT_SOURCE_DIR}/tools/service/example.conf
    DESTINATION /etc/kqmon COMPONENT kqmon)
set(CPACK_DEBIAN_KQMON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/kqmon/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/kqmon/conffiles)
string(APPEND CPACK_DEBIAN_KQMON_PACKAGE_DEPENDS ", adduser")
