# The fonts of the app and the installer, staged into the build tree's
# share/varko/fonts (a build tree is laid out like an installed prefix, so the
# programs and their tests find them where an installed copy does) and
# installed to <prefix>/share/varko/fonts. Plus Jakarta Sans comes from the
# cache that scripts/install-deps fills from npm; Inter, JetBrains Mono and
# Material Icons are Debian's, linked rather than copied.
set(VARKO_FONT_CACHE "$ENV{HOME}/.cache/varko/fonts" CACHE PATH "Folder with the Plus Jakarta Sans faces")
if(DEFINED ENV{VARKO_FONT_CACHE} AND NOT "$ENV{VARKO_FONT_CACHE}" STREQUAL "")
  set(VARKO_FONT_CACHE "$ENV{VARKO_FONT_CACHE}" CACHE PATH "Folder with the Plus Jakarta Sans faces" FORCE)
endif()

set(VARKO_SHARE_DIR ${CMAKE_BINARY_DIR}/share/varko)
set(VARKO_FONTS_DIR ${VARKO_SHARE_DIR}/fonts)
file(MAKE_DIRECTORY ${VARKO_FONTS_DIR})

set(_jakarta PlusJakartaSans_600SemiBold.ttf PlusJakartaSans_700Bold.ttf PlusJakartaSans_800ExtraBold.ttf)
set(_debian_fonts
    /usr/share/fonts/opentype/inter/Inter-Regular.otf
    /usr/share/fonts/opentype/inter/Inter-Medium.otf
    /usr/share/fonts/opentype/inter/Inter-SemiBold.otf
    /usr/share/fonts/opentype/inter/Inter-Bold.otf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf
    /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf)

set(VARKO_FONTS_FOUND ON)
foreach(f ${_jakarta})
  if(EXISTS ${VARKO_FONT_CACHE}/${f})
    configure_file(${VARKO_FONT_CACHE}/${f} ${VARKO_FONTS_DIR}/${f} COPYONLY)
    install(FILES ${VARKO_FONT_CACHE}/${f} DESTINATION share/varko/fonts)
  else()
    set(VARKO_FONTS_FOUND OFF)
    message(WARNING "${VARKO_FONT_CACHE}/${f} falta: ejecuta scripts/install-deps")
  endif()
endforeach()
if(EXISTS ${VARKO_FONT_CACHE}/LICENSE_FONT)
  configure_file(${VARKO_FONT_CACHE}/LICENSE_FONT ${VARKO_FONTS_DIR}/PlusJakartaSans-OFL.txt COPYONLY)
  install(FILES ${VARKO_FONT_CACHE}/LICENSE_FONT DESTINATION share/varko/fonts RENAME PlusJakartaSans-OFL.txt)
endif()
foreach(f ${_debian_fonts})
  get_filename_component(name ${f} NAME)
  if(EXISTS ${f})
    file(CREATE_LINK ${f} ${VARKO_FONTS_DIR}/${name} SYMBOLIC)
  else()
    set(VARKO_FONTS_FOUND OFF)
    message(WARNING "${f} falta: ejecuta scripts/install-deps")
  endif()
  # The package links to Debian's files as the build tree does.
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/varko/fonts\")
file(CREATE_LINK \"${f}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/varko/fonts/${name}\" SYMBOLIC)")
endforeach()
