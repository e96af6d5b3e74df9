# Debian builds its packages with the flags dpkg-buildflags gives: fortified
# libc calls, a strong stack protector, format-string checks, and a Global
# Offset Table made read-only once the program is loaded (relro with bindnow,
# which bookworm leaves out unless asked: hardening=+all). The .deb is packed
# from an ordinary build folder, so every optimised native build takes them,
# and the tests run on code built as it is shipped. The optimisation level
# and debug information stay the build type's; _FORTIFY_SOURCE does nothing
# without optimisation, which is why Debug builds (the sanitizer ones among
# them) are left as they are.
option(SETTOOL_HARDENING "Compile and link optimised Linux builds with Debian's hardening flags (dpkg-buildflags)" ON)
set(_settool_hardened_types Release RelWithDebInfo MinSizeRel)
set(_settool_hardening OFF)
if(SETTOOL_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND CMAKE_BUILD_TYPE IN_LIST _settool_hardened_types)
  find_program(SETTOOL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(SETTOOL_DPKG_BUILDFLAGS)
    set(_settool_hardening ON)
  else()
    message(STATUS "Hardening: no dpkg-buildflags (package dpkg-dev), built without Debian's flags")
  endif()
endif()

if(_settool_hardening)
  # Settings of one's own in DEB_BUILD_MAINT_OPTIONS come after, so they win.
  set(_settool_maint "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run in the source folder, so that -ffile-prefix-map writes paths
    # relative to it into the objects, as a Debian package build does.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_settool_maint}"
              ${SETTOOL_DPKG_BUILDFLAGS} --get ${_kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _settool_out OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(_settool_out UNIX_COMMAND "${_settool_out}")
    list(FILTER _settool_out EXCLUDE REGEX "^-(O.*|g[0-9]?)$")
    set(_settool_${_kind} ${_settool_out})
  endforeach()
  add_compile_options(${_settool_CPPFLAGS} ${_settool_CXXFLAGS})
  add_link_options(${_settool_LDFLAGS})
  list(JOIN _settool_CPPFLAGS " " _settool_shown_cpp)
  list(JOIN _settool_CXXFLAGS " " _settool_shown_cxx)
  list(JOIN _settool_LDFLAGS " " _settool_shown_ld)
  message(STATUS "Hardening (dpkg-buildflags): ${_settool_shown_cpp} ${_settool_shown_cxx}; link: ${_settool_shown_ld}")
endif()
