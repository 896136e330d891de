# cmake --install: the two programs, the desktop entry, the icons, the AppStream
# metainfo, the manual pages and the relay's system service. Each file belongs to one
# of two components, which CPack makes into two .deb packages whose dependencies
# dpkg-shlibdeps computes from the binaries:
#   palaver        (component palaver) the desktop program and what a desktop shows of it
#   palaver-relay  (component relay)   the relay without any window and its service;
#                                      it links no Qt and so pulls none in

include(GNUInstallDirs)

set(PALAVER_APP_ID org.palaver.palaver)
set(palaver_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(palaver_packaging_out ${PROJECT_BINARY_DIR}/packaging)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS palaver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT palaver)
install(TARGETS palaver-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)

install(FILES ${palaver_packaging}/${PALAVER_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT palaver)
configure_file(${palaver_packaging}/${PALAVER_APP_ID}.metainfo.xml.in
    ${palaver_packaging_out}/${PALAVER_APP_ID}.metainfo.xml @ONLY)
install(FILES ${palaver_packaging_out}/${PALAVER_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT palaver)

# The icons are painted at build time (res/CMakeLists.txt).
set(palaver_images_dir ${PROJECT_BINARY_DIR}/res/images)
foreach(size 16 24 32 48 256)
    install(FILES ${palaver_images_dir}/palaver-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME palaver.png COMPONENT palaver)
endforeach()
install(FILES ${palaver_images_dir}/palaver.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT palaver)

# Manual pages and changelogs go compressed, as Debian has them; -n keeps the archive
# free of time stamps.
find_program(PALAVER_GZIP gzip REQUIRED)
set(palaver_compressed)
function(palaver_gzip in out)
    add_custom_command(OUTPUT ${out}
        COMMAND ${PALAVER_GZIP} -9nc ${in} > ${out}
        DEPENDS ${in}
        COMMENT "Compressing ${out}")
    set(palaver_compressed ${palaver_compressed} ${out} PARENT_SCOPE)
endfunction()
palaver_gzip(${palaver_packaging}/palaver.1 ${palaver_packaging_out}/palaver.1.gz)
palaver_gzip(${palaver_packaging}/palaver-relay.1 ${palaver_packaging_out}/palaver-relay.1.gz)
install(FILES ${palaver_packaging_out}/palaver.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT palaver)
install(FILES ${palaver_packaging_out}/palaver-relay.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relay)

# Each package's documentation folder: the copyright file, naming the licence of
# Palaver and those of the libraries the package's program links, and the package's
# changelog. The Debian revision below is the packaging's own (1.0.0.1-1); the
# packages are not native, so their changelog is changelog.Debian.gz.
set(PALAVER_DEB_RELEASE 1)
set(PALAVER_DEB_VERSION ${PROJECT_VERSION}-${PALAVER_DEB_RELEASE})
set(palaver_links_qt
" Qt 6 (QtCore, QtGui, QtWidgets, QtPrintSupport): LGPL-3 (or GPL-2+ or GPL-3)
 Boost.Thread: BSL-1.0
 Xlib (libX11): X11, an MIT-style licence
 GNU C++ library and GCC runtime (libstdc++, libgcc_s): GPL-3 with the GCC
  Runtime Library Exception 3.1, which puts no condition on the licence of the
  programs they run
 GNU C Library: LGPL-2.1+")
set(palaver_links_relay
" Boost.Thread: BSL-1.0
 GNU C++ library and GCC runtime (libstdc++, libgcc_s): GPL-3 with the GCC
  Runtime Library Exception 3.1, which puts no condition on the licence of the
  programs they run
 GNU C Library: LGPL-2.1+")
foreach(component palaver relay)
    if(component STREQUAL palaver)
        set(PALAVER_DEB_PACKAGE palaver)
        set(PALAVER_DEB_PROGRAMS "palaver is")
        set(PALAVER_DEB_LINKED "${palaver_links_qt}")
    else()
        set(PALAVER_DEB_PACKAGE palaver-relay)
        set(PALAVER_DEB_PROGRAMS "palaver-relay is")
        set(PALAVER_DEB_LINKED "${palaver_links_relay}")
    endif()
    set(doc ${palaver_packaging_out}/doc/${PALAVER_DEB_PACKAGE})
    configure_file(${palaver_packaging}/debian/copyright.in ${doc}/copyright @ONLY)
    configure_file(${palaver_packaging}/debian/changelog.in ${doc}/changelog.Debian @ONLY)
    palaver_gzip(${doc}/changelog.Debian ${doc}/changelog.Debian.gz)
    install(FILES ${doc}/copyright ${doc}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PALAVER_DEB_PACKAGE} COMPONENT ${component})
    configure_file(${palaver_packaging}/debian/lintian-overrides.in
        ${palaver_packaging_out}/lintian/${PALAVER_DEB_PACKAGE} @ONLY)
    install(FILES ${palaver_packaging_out}/lintian/${PALAVER_DEB_PACKAGE}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endforeach()
add_custom_target(palaver_compressed ALL DEPENDS ${palaver_compressed})

# The unit and its settings file name paths under the prefix given at install time
# (cmake --install --prefix, CPack's /usr), so they are written then.
install(CODE "set(PALAVER_PACKAGING_DIR \"${palaver_packaging}\")
set(PALAVER_PACKAGING_OUT \"${palaver_packaging_out}\")
set(PALAVER_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT relay)
install(SCRIPT ${palaver_packaging}/install-service.cmake COMPONENT relay)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL palaver relay)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_NAME palaver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PALAVER_DEB_RELEASE})
set(CPACK_PACKAGE_VENDOR "The Palaver developers")
set(CPACK_PACKAGE_CONTACT "The Palaver developers <palaver@example.org>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each package's
# description, whose first line is already the synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed through DESTDIR, so that /etc/default lands outside the prefix as it should.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries each binary links come from dpkg-shlibdeps, for each package apart.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PALAVER_PACKAGE_NAME palaver)
set(CPACK_DEBIAN_PALAVER_DESCRIPTION
"chat with the people of a local network through a relay
Palaver is a desktop chat program with tabbed chat windows. A server window
listens on a TCP port and relays every message to every connected peer; a
client window connects to a server and shows what it relays. The encoding of
the messages on the network can be chosen, for peers that send a legacy code
page such as CP932.

The relay without any window, for a headless machine, is in the package
palaver-relay.")
# Loaded at run time, so no binary names them: Qt's own Japanese translations for
# its standard dialogs, a font with Japanese glyphs and the Wayland platform plugin.
set(CPACK_DEBIAN_PALAVER_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PALAVER_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-ipafont-gothic, qt6-wayland")
set(CPACK_DEBIAN_PALAVER_PACKAGE_SUGGESTS palaver-relay)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME palaver-relay)
set(CPACK_DEBIAN_RELAY_DESCRIPTION
"chat relay of Palaver, without any window
palaver-relay listens on a TCP port and relays every message to every
connected peer, the sender included, as a server window of the Palaver chat
program does; it needs no desktop and links no toolkit.

Its system service is installed but not enabled; /etc/default/palaver-relay
sets its port and options.")
set(palaver_relay_control ${palaver_packaging}/debian/palaver-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${palaver_relay_control}/conffiles
    ${palaver_relay_control}/postinst
    ${palaver_relay_control}/prerm
    ${palaver_relay_control}/postrm)
include(CPack)
