# Installing the board and packing it as a Debian package: `cmake --build B && cd B && cpack`.
#
# What is installed, under the prefix (/usr in the package):
#   lib/clapdeck/Clapdeck, lib/clapdeck/Sound/1.mp3 ... 49.mp3   the program folder as built
#   lib/clapdeck/modules/clapdeck-strip.so  the web strip's module (beside the executable in
#                                         the user's copy; one folder further down here, so that
#                                         the package is not taken for a library to ldconfig)
#   bin/clapdeck                          the launcher: runs each user's own copy of that folder
#                                         (Sound/ and Config.ini sit beside the executable, and
#                                         lib/clapdeck/ is root's), see clapdeck-launcher.sh
#   bin/clapdeck-remote                   the command that reaches the running board over the
#                                         session bus (nothing of the user's copy: it runs as is)
#   share/applications/<id>.desktop (the AppStream id, which the desktop's portals ask for),
#   share/icons/hicolor/<n>x<n>/apps/clapdeck.png, share/metainfo/<id>.metainfo.xml,
#   share/man/man1/clapdeck.1.gz and clapdeck-remote.1.gz,
#   share/doc/clapdeck/copyright and changelog.gz
# The package's dependencies are worked out by dpkg-shlibdeps from the executable and the module,
# with SDL2 (loaded, not linked) named by hand.

include(GNUInstallDirs)

set(CLAPDECK_INSTALL_PROGRAM_DIR lib/clapdeck)
# The launcher finds the program folder from its own place, whatever the prefix.
set(CLAPDECK_LAUNCHER_TO_PROGRAM ../${CLAPDECK_INSTALL_PROGRAM_DIR})
# The board's AppStream component id (reverse DNS).
set(CLAPDECK_APPSTREAM_ID org.clapdeck.Clapdeck)
set(CLAPDECK_PACKAGE_MAINTAINER "The Clapdeck developers <packaging@clapdeck.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
# The release's date (SOURCE_DATE_EPOCH, when set, makes it repeatable).
string(TIMESTAMP CLAPDECK_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP clapdeck_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(clapdeck_packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- the program folder ----------------------------------------------------------------
install(TARGETS Clapdeck RUNTIME DESTINATION ${CLAPDECK_INSTALL_PROGRAM_DIR})
install(TARGETS clapdeck_strip_module LIBRARY DESTINATION ${CLAPDECK_INSTALL_PROGRAM_DIR}/modules)
# The 49 demo effects by name: a build folder's Sound/ may hold other files of its user's.
set(clapdeck_installed_sounds)
foreach(effect RANGE 1 49)
  list(APPEND clapdeck_installed_sounds ${CLAPDECK_PROGRAM_DIR}/Sound/${effect}.mp3)
endforeach()
install(FILES ${clapdeck_installed_sounds} DESTINATION ${CLAPDECK_INSTALL_PROGRAM_DIR}/Sound)

# ---- the launcher ----------------------------------------------------------------------
configure_file(${CMAKE_CURRENT_LIST_DIR}/clapdeck-launcher.sh ${clapdeck_packaging_dir}/clapdeck
  @ONLY)
install(PROGRAMS ${clapdeck_packaging_dir}/clapdeck DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS clapdeck-remote RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- the desktop's menu, icons, software centre ----------------------------------------
install(FILES ${CMAKE_CURRENT_LIST_DIR}/clapdeck-menu.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications RENAME ${CLAPDECK_APPSTREAM_ID}.desktop)
foreach(size 16 32 48 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/clapdeck-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME clapdeck.png)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/clapdeck.metainfo.xml
  ${clapdeck_packaging_dir}/${CLAPDECK_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${clapdeck_packaging_dir}/${CLAPDECK_APPSTREAM_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# ---- manual page, copyright, changelog -------------------------------------------------
file(CONFIGURE OUTPUT ${clapdeck_packaging_dir}/changelog CONTENT
"clapdeck (@PROJECT_VERSION@) unstable; urgency=medium

  * Clapdeck @PROJECT_VERSION@.

 -- @CLAPDECK_PACKAGE_MAINTAINER@  @clapdeck_changelog_date@
" @ONLY)
# gzip -n: no name or time stamp inside, so that the same files give the same package.
add_custom_command(
  OUTPUT ${clapdeck_packaging_dir}/clapdeck.1.gz ${clapdeck_packaging_dir}/clapdeck-remote.1.gz
         ${clapdeck_packaging_dir}/changelog.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${CMAKE_CURRENT_LIST_DIR}/clapdeck.1
          ${clapdeck_packaging_dir}/clapdeck.1.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${CMAKE_CURRENT_LIST_DIR}/clapdeck-remote.1
          ${clapdeck_packaging_dir}/clapdeck-remote.1.gz
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" gzip ${clapdeck_packaging_dir}/changelog
          ${clapdeck_packaging_dir}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/clapdeck.1 ${CMAKE_CURRENT_LIST_DIR}/clapdeck-remote.1
          ${clapdeck_packaging_dir}/changelog
  VERBATIM)
add_custom_target(clapdeck_package_files ALL
  DEPENDS ${clapdeck_packaging_dir}/clapdeck.1.gz ${clapdeck_packaging_dir}/changelog.gz)
install(FILES ${clapdeck_packaging_dir}/clapdeck.1.gz ${clapdeck_packaging_dir}/clapdeck-remote.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${clapdeck_packaging_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/clapdeck)

# ---- the Debian package ----------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clapdeck)
set(CPACK_PACKAGE_VENDOR "The Clapdeck developers")
set(CPACK_PACKAGE_CONTACT "${CLAPDECK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CLAPDECK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2 is loaded when the board falls back to it, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0")
# Qt's Wayland platform: without it the board runs under XWayland on a Wayland desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "sound-effects board for live shows and broadcasts
Clapdeck (欢乐音匣) is a sound-effects board for the host of a live show,
a party or an online broadcast: one window with a grid of 49 effect buttons,
Pause, Stop and a volume slider that is remembered between runs. A click
plays its effect at once, cutting off the one before it.
.
Each user gets an own copy of the board with the 49 demo effects in
~/.local/share/clapdeck/, where the effects can be replaced with their own
MP3 files. Sound goes to PipeWire, PulseAudio or ALSA.")
# The source package of `cpack --config CPackSourceConfig.cmake`: the tree without build
# folders and version control.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/__pycache__/")
include(CPack)
