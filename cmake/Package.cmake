# The Debian package (cpack -G DEB in a build made with the test hooks off):
# the programs in /opt/varko/bin, their resources in /opt/varko/share/varko,
# the desktop entries and the icon of the app and the installer, and the
# documents lintian asks for. No service and no maintainer script: each
# user's agent unit is written by `varkod agent-install`, which varko-setup
# runs.
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${_pkg}/varko.desktop ${_pkg}/varko-setup.desktop DESTINATION /usr/share/applications)
install(FILES ${_pkg}/varko-48.png DESTINATION /usr/share/icons/hicolor/48x48/apps RENAME varko.png)
install(FILES ${_pkg}/varko-256.png DESTINATION /usr/share/icons/hicolor/256x256/apps RENAME varko.png)
install(FILES ${_pkg}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME varko)
install(FILES ${_pkg}/copyright DESTINATION /usr/share/doc/varko)
# Debian wants the changelog compressed, reproducibly (no name, no time).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9nc ${_pkg}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
                   DEPENDS ${_pkg}/changelog)
add_custom_target(varko_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION /usr/share/doc/varko)
# What cpack needs built, and nothing else: a build with its tests on makes
# the package from this target without building every test.
add_custom_target(varko_package_contents)
add_dependencies(varko_package_contents varko_changelog ${VARKO_SHIPPED_TARGETS})
foreach(f setup.json logo.png)
  if(EXISTS ${CMAKE_BINARY_DIR}/share/varko/${f})
    install(FILES ${CMAKE_BINARY_DIR}/share/varko/${f} DESTINATION share/varko)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varko)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/varko)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "escritorio remoto: ver y manejar otro equipo")
set(CPACK_PACKAGE_DESCRIPTION "varko muestra la pantalla de otro equipo y lo maneja con el teclado y el ratón,
comparte el portapapeles y envía archivos, directamente entre los dos equipos.
Incluye la app, el agente que deja este equipo disponible y su instalador.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "varko <paquetes@varko.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the fonts the programs link to, the link
# opener, and the QML modules the app and the installer load.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-inter, fonts-jetbrains-mono, fonts-material-design-icons-iconfont, xdg-utils, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-dialogs, qml6-module-qt-labs-folderlistmodel")
set(CPACK_STRIP_FILES ON)
include(CPack)
