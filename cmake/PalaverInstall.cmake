# cmake --install: the two programs, the desktop entry, the icons, the AppStream
# metainfo, the manual pages and the relay's system service; CPack: a .deb of all
# of it whose dependencies dpkg-shlibdeps computes from the binaries.
if(PALAVER_THREADED_ONLY OR NOT TARGET palaver OR NOT TARGET palaver-relay)
    return()
endif()

include(GNUInstallDirs)

set(PALAVER_APP_ID org.palaver.palaver)
set(palaver_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(palaver_packaging_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS palaver palaver-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${palaver_packaging}/${PALAVER_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${palaver_packaging}/${PALAVER_APP_ID}.metainfo.xml.in
    ${palaver_packaging_out}/${PALAVER_APP_ID}.metainfo.xml @ONLY)
install(FILES ${palaver_packaging_out}/${PALAVER_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size 16 24 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/res/images/palaver-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME palaver.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/res/images/palaver.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages go compressed, as Debian has them; -n keeps the archive free of
# time stamps.
find_program(PALAVER_GZIP gzip REQUIRED)
set(palaver_manpages)
foreach(page palaver palaver-relay)
    set(out ${palaver_packaging_out}/${page}.1.gz)
    add_custom_command(OUTPUT ${out}
        COMMAND ${PALAVER_GZIP} -9nc ${palaver_packaging}/${page}.1 > ${out}
        DEPENDS ${palaver_packaging}/${page}.1
        COMMENT "Compressing ${page}.1")
    list(APPEND palaver_manpages ${out})
endforeach()
add_custom_target(palaver_manpages ALL DEPENDS ${palaver_manpages})
install(FILES ${palaver_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit and its settings file name paths under the prefix given at install time
# (cmake --install --prefix, CPack's /usr), so they are written then.
install(CODE "set(PALAVER_PACKAGING_DIR \"${palaver_packaging}\")
set(PALAVER_PACKAGING_OUT \"${palaver_packaging_out}\")
set(PALAVER_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${palaver_packaging}/install-service.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME palaver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Palaver developers")
set(CPACK_PACKAGE_CONTACT "The Palaver developers <palaver@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat with the people of a local network through a relay")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed through DESTDIR, so that /etc/default lands outside the prefix as it should.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "chat with the people of a local network through a relay
Palaver is a desktop chat program with tabbed chat windows. A server window
listens on a TCP port and relays every message to every connected peer; a
client window connects to a server and shows what it relays. The encoding of
the messages on the network can be chosen, for peers that send a legacy code
page such as CP932.
.
palaver-relay runs a relay without any window; its system service is
installed but not enabled.")
# The libraries the binaries link come from dpkg-shlibdeps; the platform plugins and
# the fonts are loaded at run time and so are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-ipafont-gothic, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${palaver_packaging}/debian/conffiles
    ${palaver_packaging}/debian/postinst
    ${palaver_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
