# The Windows program's installers (cpack in the cross build folder): a setup
# program, made by NSIS's makensis, that shows the licence and puts
# settool.exe in Program Files\settool with a Start-menu entry "Settool" and
# an uninstaller (also listed under the system's installed programs), and a
# plain zip of the same files for those who would rather copy the program by
# hand.
#
# companion-sim.exe is not installed: a stand-in has no place among the real
# companions, and receiver-sim, which would make it useful, is Linux-only.
if(NOT TARGET settool)
  return()
endif()
# cpack takes the program as built (cmake --build first): installing does not
# build the test programs that "all" holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# The program's icon, rendered once from settool.svg and kept beside it:
# convert settool.png -define icon:auto-resize=256,48,32,16 settool.ico
enable_language(RC)
target_sources(settool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.rc)
# The resources take in the icon and the application manifest (the display
# scale the program is drawn at).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.rc PROPERTIES OBJECT_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.ico;${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.manifest")
# The test build of the program (tests/support/probe) is drawn at the same
# scale with the same icon; only settool.exe is installed.
if(TARGET settool-probe)
  target_sources(settool-probe PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.rc)
endif()
install(TARGETS settool RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
# The MIT terms travel with every copy, the zip's too; Windows opens a .txt
# with a double click.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME settool)
set(CPACK_PACKAGE_VENDOR settool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "settings tool for a radio keypad-response receiver")
set(CPACK_PACKAGE_FILE_NAME settool-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)

# One fixed folder and registry key whatever the version, so a newer setup
# finds the older installation and removes it first.
set(CPACK_PACKAGE_INSTALL_DIRECTORY settool)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY settool)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit program: the 64-bit Program Files, not "Program Files (x86)".
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Settool)
set(CPACK_NSIS_DISPLAY_NAME Settool)
# The Start-menu entry; the program sits at the top of its folder, beside
# the companions it starts (Vaskolin.exe).
set(CPACK_PACKAGE_EXECUTABLES settool Settool)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME settool.exe)
# The setup program shows the licence on a page of its own before it
# installs anything (a silent install, /S, skips the page).
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_MUI_ICON ${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_CURRENT_LIST_DIR}/../packaging/settool.ico)
# A 64-bit setup program too (NSIS's amd64 stubs and plug-ins): one for 32-bit
# x86 would need Windows' 32-bit layer, which a 64-bit-only Wine lacks.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")

include(CPack)
