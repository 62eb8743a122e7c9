# `make install` and `make deb`: the release programs, the game's own libraries, Orvexlib for
# hosts, the demo pack, the desktop entry, icons, AppStream data, manual pages and the server's
# systemd unit, in Debian's layout for games (cmake/md_layout.cmake).
# Debian's multiarch library folder for every prefix (/usr/local/lib/<triplet> is searched too).
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

if(NOT TARGET murkdepth)
  return()
endif()

set(md_dist ${CMAKE_SOURCE_DIR}/dist)
set(md_gen ${CMAKE_BINARY_DIR}/dist)

install(TARGETS murkdepth mdserver mdbot meshport mdlist DESTINATION ${MD_INSTALL_BINDIR})
install(TARGETS md_platform_glide md_platform_lobby md_platform_score md_platform_av_module
        LIBRARY DESTINATION ${MD_INSTALL_PRIVLIBDIR} NAMELINK_SKIP)
install(TARGETS Orvexlib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/scriptlib/orvex.h ${CMAKE_SOURCE_DIR}/scriptlib/cfs.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvexlib/scriptlib)
# Relocatable: the prefix is found from the file's own folder.
file(RELATIVE_PATH md_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" md_pc_to_prefix "${md_pc_to_prefix}")
configure_file(${md_dist}/orvexlib.pc.in ${md_gen}/orvexlib.pc @ONLY)
install(FILES ${md_gen}/orvexlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The demo pack: the data used when no other pack is found.
install(DIRECTORY ${CMAKE_BINARY_DIR}/data/ DESTINATION ${MD_INSTALL_DATADIR})

# Desktop entry, metainfo and icons under the application id.
install(FILES ${md_dist}/murkdepth.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        RENAME ${MD_APP_ID}.desktop)
install(FILES ${md_dist}/murkdepth.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        RENAME ${MD_APP_ID}.metainfo.xml)
set(md_icons "")
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  list(APPEND md_icons ${md_gen}/icons/murkdepth-${size}.png)
  install(FILES ${md_gen}/icons/murkdepth-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${MD_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${md_icons} ${md_gen}/icons/murkdepth.svg
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${md_gen}/icons
                   COMMAND ${CMAKE_SOURCE_DIR}/tools/mkimages icons ${md_gen}/icons
                   DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkimages
                   COMMENT "Drawing the icons")
install(FILES ${md_gen}/icons/murkdepth.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${MD_APP_ID}.svg)
# The AppStream screenshot (tools/mkscreenshots), with the documentation.
install(FILES ${md_dist}/screenshots/main-menu.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/screenshots)

# Manual pages, compressed as Debian wants them.
set(md_manpages "")
foreach(page IN ITEMS murkdepth.6 mdserver.6 mdbot.6 meshport.6 mdlist.6)
  add_custom_command(OUTPUT ${md_gen}/${page}.gz
                     COMMAND gzip -9n -c ${md_dist}/man/${page} > ${md_gen}/${page}.gz
                     DEPENDS ${md_dist}/man/${page})
  list(APPEND md_manpages ${md_gen}/${page}.gz)
endforeach()
# The library's page for hosts and script writers (section 3).
add_custom_command(OUTPUT ${md_gen}/orvexlib.3.gz
                   COMMAND gzip -9n -c ${md_dist}/man/orvexlib.3 > ${md_gen}/orvexlib.3.gz
                   DEPENDS ${md_dist}/man/orvexlib.3)
add_custom_command(OUTPUT ${md_gen}/changelog.gz
                   COMMAND gzip -9n -c ${md_dist}/changelog > ${md_gen}/changelog.gz
                   DEPENDS ${md_dist}/changelog)
# Built by `make install` and `make deb` (the icons take a few seconds).
add_custom_target(md_dist_files DEPENDS ${md_manpages} ${md_gen}/orvexlib.3.gz ${md_gen}/changelog.gz ${md_icons} ${md_gen}/icons/murkdepth.svg)
install(FILES ${md_manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${md_gen}/orvexlib.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${md_dist}/copyright ${md_gen}/changelog.gz ${CMAKE_SOURCE_DIR}/docs/orvexlib.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The server's unit, installed but not enabled, written at install time for the prefix installed
# to. Debian 12 keeps units in /lib/systemd/system.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir \${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  endif()
  set(MD_UNIT_MDSERVER \${CMAKE_INSTALL_PREFIX}/${MD_INSTALL_BINDIR}/mdserver)
  configure_file(${md_dist}/mdserver.service.in ${md_gen}/unit/mdserver.service @ONLY)
  file(INSTALL ${md_gen}/unit/mdserver.service DESTINATION \${unit_dir})
")

# The package: CPack's DEB generator over the same install rules (docs/decisions.md).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murkdepth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Murk Depth developers <dev@murkdepth.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "underwater vehicle combat game")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Murk Depth is a rebuild of a 1990s underwater vehicle combat game: a campaign
for two sides, deathmatch arenas for up to 16 players over a LAN or a server,
software and 3-D board renderers, and recorded games.

The package holds the game, its server (mdserver), a headless player (mdbot),
the mesh converter meshport, the Orvexlib scripting library for hosts, and a
small generated demo data pack. Original game data can be copied into
~/.local/share/murkdepth.")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own shlibs, ldconfig trigger and maintainer scripts (CPack's generated scripts call
# ldconfig from the maintainer scripts).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${md_dist}/debian/shlibs ${md_dist}/debian/triggers
    ${md_dist}/debian/postinst ${md_dist}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
