# Run by cmake --install (see cmake/PalaverInstall.cmake): writes the unit of the
# palaver-relay service and its settings file for the prefix of this install. The
# unit is installed, never enabled; a settings file already there is kept.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
    set(sysconfdir /etc)
else()
    set(sysconfdir "${prefix}/etc")
endif()
set(PALAVER_RELAY_BIN "${prefix}/${PALAVER_INSTALL_BINDIR}/palaver-relay")
set(PALAVER_RELAY_SETTINGS "${sysconfdir}/default/palaver-relay")

# Generated apart for each destination, so that installs side by side do not meet.
string(MD5 key "$ENV{DESTDIR}${prefix}")
set(staged "${PALAVER_PACKAGING_OUT}/service-${key}")
configure_file("${PALAVER_PACKAGING_DIR}/palaver-relay.service.in"
    "${staged}/palaver-relay.service" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
    FILES "${staged}/palaver-relay.service")

if(EXISTS "$ENV{DESTDIR}${PALAVER_RELAY_SETTINGS}")
    message(STATUS "Keeping: $ENV{DESTDIR}${PALAVER_RELAY_SETTINGS}")
else()
    file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE
        FILES "${PALAVER_PACKAGING_DIR}/palaver-relay.default" RENAME palaver-relay)
endif()
