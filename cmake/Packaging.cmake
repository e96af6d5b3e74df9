# Lays the program out the way a Linux desktop expects it (cmake --install)
# and describes its Debian package (cpack -G DEB in the build folder).
# The cross-built Windows program has installers of its own.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  return()
endif()

include(GNUInstallDirs)

set(_settool_packaging_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# The simulators go in too: with them an installer can try the program, and a
# port map, before the receiver is wired up. companion-sim is not installed a
# second time as the companion the tool starts (Vaskolin.exe beside settool):
# on a real installation that name belongs to the real companion, and a
# handset's F2 would otherwise start a stand-in.
# Without Qt (SETTOOL_WITH_QT=OFF) none of these targets exist. The test
# build of the program (settool-probe) is never installed.
set(_settool_programs)
foreach(_target IN ITEMS settool receiver-sim companion-sim)
  if(TARGET ${_target})
    list(APPEND _settool_programs ${_target})
  endif()
endforeach()
if(_settool_programs)
  install(TARGETS ${_settool_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# strip, as CPack runs it (CPACK_STRIP_FILES below), keeps the .comment
# section: the compiler's name and version once for every object linked in,
# which nothing reads at run time. Debian's own packages go without it, so a
# stripped install drops it too.
if(_settool_programs AND CMAKE_OBJCOPY)
  foreach(_target IN LISTS _settool_programs)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${_target}>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")
  endforeach()
endif()

install(FILES ${_settool_packaging_dir}/settool.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_settool_packaging_dir}/settool.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# Rendered once from settool.svg and kept beside it, so a build needs no SVG
# renderer: convert -background none settool.svg -resize 256x256 PNG32:settool.png
install(FILES ${_settool_packaging_dir}/settool.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

# The manual pages, with the project's version, compressed as Debian installs
# manual pages (gzip -n: the same bytes on every build). Each simulator's
# page goes in with the simulator.
set(_settool_pages settool)
foreach(_target IN ITEMS receiver-sim companion-sim)
  if(TARGET ${_target})
    list(APPEND _settool_pages ${_target})
  endif()
endforeach()
set(_settool_gz)
foreach(_page IN LISTS _settool_pages)
  configure_file(${_settool_packaging_dir}/${_page}.1.in ${CMAKE_BINARY_DIR}/man/${_page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/${_page}.1.gz
    COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/man/${_page}.1
    DEPENDS ${CMAKE_BINARY_DIR}/man/${_page}.1
    VERBATIM)
  list(APPEND _settool_gz ${CMAKE_BINARY_DIR}/man/${_page}.1.gz)
endforeach()
add_custom_target(settool_manpage ALL DEPENDS ${_settool_gz})
install(FILES ${_settool_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian looks for a package's licence terms in /usr/share/doc/<package>/copyright.
install(FILES ${_settool_packaging_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's own history, as Debian keeps it: changelog.Debian.gz, since the
# package's version carries a Debian revision. Its top entry gives that
# revision, so the changelog and the package cannot disagree on it.
file(STRINGS ${_settool_packaging_dir}/changelog _settool_changelog_top LIMIT_COUNT 1)
if(NOT _settool_changelog_top MATCHES "^settool \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the top entry names no version UPSTREAM-REVISION: ${_settool_changelog_top}")
endif()
set(_settool_debian_revision ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog: the top entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: "
                  "add an entry for the new version")
endif()
configure_file(${_settool_packaging_dir}/changelog ${CMAKE_BINARY_DIR}/doc/changelog.Debian COPYONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz
  COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/doc/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.Debian
  VERBATIM)
add_custom_target(settool_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports and the package means (each with its reason there).
install(FILES ${_settool_packaging_dir}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME settool)

# The udev rule is an example only: which adapter carries the receiver, and
# whether to pin it, is the installer's decision, so it is not put in
# /usr/lib/udev/rules.d where it would act on every machine.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${_settool_packaging_dir}/60-settool-receiver.rules
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README is the user's manual. It shows these pictures and links these
# pages by paths relative to itself (docs/...), so they go beside it, and the
# pages' own links lead back to it. A picture or page the README takes up
# must be named here too: the package test fails on any picture or relative
# link of the packaged README, or of a page it links, that the package does
# not hold.
set(_settool_doc_pages architecture.md benchmarks.md testing.md windows.md)
set(_settool_doc_pictures
  settool.png host-setting.png handset-status.png lab-test.png test-log.png
  tray.png tray-menu.png
  settool-dark.png handset-status-dark.png settool-contrast.png handset-status-contrast.png
  settool-scale2.png lab-test-scale15.png
  settool-wine.png host-setting-wine.png handset-status-wine.png test-log-wine.png lab-test-wine.png
  tray-wine.png tray-menu-wine.png)
set(_settool_doc_files ${_settool_doc_pages} ${_settool_doc_pictures})
list(TRANSFORM _settool_doc_files PREPEND ${CMAKE_SOURCE_DIR}/docs/)
install(FILES ${_settool_doc_files} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(SETTOOL_PACKAGE_MAINTAINER "settool maintainers <settool@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME settool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${_settool_debian_revision})
set(CPACK_PACKAGE_CONTACT ${SETTOOL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "settings tool for a radio keypad-response receiver")
set(CPACK_PACKAGE_DESCRIPTION
"settool finds the receiver (the radio base station) on a serial port,
identifies itself to it, sets the channel, bank and ID of the host and of
the handsets, and shows every key press the receiver reports. It works
beside the installation's other desktop programs through a shared X11
window message.

The package also holds receiver-sim, which plays a receiver on a
pseudo-terminal, and companion-sim, which plays a companion program, so
the tool can be tried without the hardware.")
# Release binaries without their debug sections: a RelWithDebInfo build is
# several times larger than what runs.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SETTOOL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) declares the Qt, xcb and C++ runtime packages from
# the libraries the programs link. The xcb platform plugin ships in
# libqt6gui6 on Debian 12, so nothing has to be added by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Icon caches and the menu are refreshed by the triggers of the packages that
# own them; the package needs no maintainer scripts.

# The times in the package are the commit's (cmake/CPackSourceDate.cmake),
# which it reads from these.
set(CPACK_SETTOOL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_SETTOOL_CHANGELOG ${_settool_packaging_dir}/changelog)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackSourceDate.cmake)

include(CPack)
