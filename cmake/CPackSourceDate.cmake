# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packs anything. The DEB
# generator dates every member of the package by SOURCE_DATE_EPOCH when it is
# set, and by the clock otherwise, so without it no two builds of one commit
# give the same file. The date is taken here, at packing time, and not when
# the build folder was configured: a folder configured at an older commit
# must still date the package by the commit it is built from.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()

set(_settool_epoch "")
set(_settool_epoch_from "")
# The time of the commit checked out, when the sources are a checkout of
# their own; sources unpacked inside some other repository must not take
# that one's commits.
find_program(_settool_git git)
if(_settool_git)
  execute_process(COMMAND ${_settool_git} -C ${CPACK_SETTOOL_SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE _settool_top RESULT_VARIABLE _settool_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_settool_rc EQUAL 0)
    file(REAL_PATH "${_settool_top}" _settool_top)
    file(REAL_PATH "${CPACK_SETTOOL_SOURCE_DIR}" _settool_source)
    if(_settool_top STREQUAL _settool_source)
      execute_process(COMMAND ${_settool_git} -C ${CPACK_SETTOOL_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE _settool_epoch RESULT_VARIABLE _settool_rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(_settool_epoch_from "the commit")
    endif()
  endif()
endif()
# Outside a checkout (sources from an archive), the date of the changelog's
# top entry, which is what Debian's own package builds take.
if(NOT _settool_epoch MATCHES "^[0-9]+$")
  execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_SETTOOL_CHANGELOG} -STimestamp
    OUTPUT_VARIABLE _settool_epoch RESULT_VARIABLE _settool_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_settool_epoch_from "the changelog's top entry")
endif()
if(_settool_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${_settool_epoch})
  message(STATUS "SOURCE_DATE_EPOCH=${_settool_epoch}, the time of ${_settool_epoch_from}")
else()
  message(WARNING "no commit and no changelog date found: the package is dated by the clock "
                  "and differs from build to build")
endif()
