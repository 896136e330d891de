# cmake --install: the two programs, the desktop entry, the icons, the AppStream
# metainfo, the manual pages and the relay's system service. Each file belongs to one
# of two components, which debian/rules installs into the two binary packages:
#   palaver        (component palaver) the desktop program and what a desktop shows of it
#   palaver-relay  (component relay)   the relay without any window and its service;
#                                      it links no Qt and so pulls none in
# The packages' copyright files, changelogs and maintainer scripts come from debian/.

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

# Manual pages go compressed, as Debian has them; -n keeps them free of time stamps.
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

add_custom_target(palaver_compressed ALL DEPENDS ${palaver_compressed})

# The unit and its settings file name paths under the prefix given at install time
# (cmake --install --prefix, /usr for the packages), so they are written then.
install(CODE "set(PALAVER_PACKAGING_DIR \"${palaver_packaging}\")
set(PALAVER_PACKAGING_OUT \"${palaver_packaging_out}\")
set(PALAVER_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT relay)
install(SCRIPT ${palaver_packaging}/install-service.cmake COMPONENT relay)
