# A Debian package of what `cmake --install` puts in place: `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zephyn-launcher)
set(CPACK_PACKAGE_VENDOR Zephyn)
set(CPACK_PACKAGE_CONTACT "Zephyn <launcher@zephyn.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${ZEPHYN_WEBSITE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates and starts the Vanor game client")
set(CPACK_PACKAGE_DESCRIPTION "The Zephyn launcher installs the client of the online game \
Vanor from its CDN, keeps it up to date with checked, atomic file replacements and starts it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# Libraries the executable links come from dpkg-shlibdeps. What Qt loads at run time is not
# seen there: the platform plugins beyond X11, the CA bundle for HTTPS, the window's font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, fonts-dejavu-core, qt6-qpa-plugins")
include(CPack)
