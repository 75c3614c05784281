# The Debian package: `cpack -G DEB` in the build tree (or the `package-deb` target) builds
# kelvra_<version>_amd64.deb from the project's install rules plus the files below.

set(KELVRA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(KELVRA_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging/debian)

# Desktop entry, icon, the extension user's sysusers.d entry, and the documents Debian expects.
install(FILES ${KELVRA_PACKAGING_DIR}/kelvra.desktop DESTINATION share/applications)
install(FILES ${KELVRA_PACKAGING_DIR}/kelvra.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${KELVRA_PACKAGING_DIR}/kelvra.conf DESTINATION lib/sysusers.d)
install(FILES ${KELVRA_PACKAGING_DIR}/copyright DESTINATION share/doc/kelvra)
# At each login: gives back the desktop's proxy settings that a session killed with its client left
# pointing at the client's proxies (kelvra --restore-proxy-settings), then exits. A conffile.
install(FILES ${KELVRA_PACKAGING_DIR}/kelvra-restore-proxy-settings.desktop DESTINATION /etc/xdg/autostart)

configure_file(${KELVRA_PACKAGING_DIR}/changelog ${KELVRA_PACKAGING_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${KELVRA_PACKAGING_BINARY_DIR}/changelog.gz
  COMMAND gzip -n -9 -c ${KELVRA_PACKAGING_BINARY_DIR}/changelog > ${KELVRA_PACKAGING_BINARY_DIR}/changelog.gz
  DEPENDS ${KELVRA_PACKAGING_BINARY_DIR}/changelog)
add_custom_target(kelvra_package_changelog ALL DEPENDS ${KELVRA_PACKAGING_BINARY_DIR}/changelog.gz)
install(FILES ${KELVRA_PACKAGING_BINARY_DIR}/changelog.gz DESTINATION share/doc/kelvra)

# Manual pages, compressed as Debian keeps them.
set(manual_pages "kelvra.1" "netextd.8" "netextctl.8")
set(compressed_pages)
foreach(page ${manual_pages})
  string(REGEX MATCH "[0-9]$" section ${page})
  set(compressed ${KELVRA_PACKAGING_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVRA_PACKAGING_BINARY_DIR}/man
    COMMAND gzip -n -9 -c ${KELVRA_PACKAGING_DIR}/man/${page} > ${compressed}
    DEPENDS ${KELVRA_PACKAGING_DIR}/man/${page})
  install(FILES ${compressed} DESTINATION share/man/man${section})
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(kelvra_manual_pages ALL DEPENDS ${compressed_pages})

# Maintainer scripts: each carries the service set-up functions that install-netextd.sh sources,
# so both ways of installing create and remove the same things.
file(READ ${PROJECT_SOURCE_DIR}/platform/netext/install/netextd-setup.sh KELVRA_SETUP_FUNCTIONS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/platform/netext/install/netextd-setup.sh)
foreach(script postinst prerm postrm)
  configure_file(${KELVRA_PACKAGING_DIR}/${script}.in ${KELVRA_PACKAGING_BINARY_DIR}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvra")
set(CPACK_PACKAGE_CONTACT "Kelvra developers <linux@kelvravpn.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client with a packet tunnel over VLESS")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvravpn.com")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvra registers the device with its backend, fetches server profiles and
carries the machine's IPv4 traffic through a packet tunnel: a TUN device,
a tun-to-SOCKS forwarder and the v2ray proxy core. The package holds the
desktop client, the tunnel service netextd with its admin tool netextctl,
and the packet-tunnel extension, which runs as an unprivileged system user.")
# Library dependencies come from dpkg-shlibdeps; these are what the programs start or load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform ${PROJECT_BINARY_DIR}/app)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "v2ray, passwd, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript, qml6-module-qt5compat-graphicaleffects")
# The country flags on the server list and the home screen are colour emoji.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${KELVRA_PACKAGING_BINARY_DIR}/postinst ${KELVRA_PACKAGING_BINARY_DIR}/prerm ${KELVRA_PACKAGING_BINARY_DIR}/postrm
  ${KELVRA_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(package-deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${PROJECT_BINARY_DIR}/deb
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Building the Debian package"
  USES_TERMINAL)
add_dependencies(package-deb kelvra kelvra_app netextd netextctl com.kelvravpn.app.XrayTunnel kelvra_package_changelog
  kelvra_manual_pages)

add_subdirectory(${PROJECT_SOURCE_DIR}/packaging/tests ${PROJECT_BINARY_DIR}/packaging/tests)
