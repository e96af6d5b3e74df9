# What each layer of the logic may include, checked from the sources:
#
#   cmake -DROOT=<source tree> -P cmake/CheckIncludes.cmake
#
# Every header is reachable from the repository root, so the compiler would
# let link/ include app/MainUnit.h or a toolkit header; this check does not.
# The logic's folders include the C++ standard library, the platform's
# interface headers (platform/*.h, no subfolder) and the layers below them:
#
#   platform/*.h  -> itself
#   link          -> platform
#   keys          -> platform
#   companions    -> platform, link (the suite key carries the answer mix)
#   app           -> platform, link, keys, companions
#
# An include in angle brackets must name a standard C++ header; anything
# else (<QWidget>, <windows.h>, <xcb/xcb.h>, <unistd.h>, <sys/stat.h>, even
# <stdio.h>) is a platform's business. A quoted include must name a file of
# an allowed folder. Every offending line is listed; any makes the run fail.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckIncludes.cmake")
endif()
cmake_path(ABSOLUTE_PATH ROOT NORMALIZE)
string(REGEX REPLACE "/$" "" ROOT "${ROOT}")

set(_std_headers
  # language support, concepts, diagnostics, utilities
  cstddef cstdlib climits cfloat cstdint limits new typeinfo exception
  initializer_list compare coroutine source_location version concepts
  stdexcept cassert cerrno system_error utility memory memory_resource
  scoped_allocator type_traits ratio tuple optional variant any bitset
  functional typeindex chrono charconv format bit numbers numeric
  # strings, containers, iterators, ranges, algorithms
  string string_view cstring cctype cwctype cwchar cuchar array deque
  forward_list list vector map set unordered_map unordered_set queue stack
  span iterator ranges algorithm execution
  # numerics, localization, input/output, regular expressions, threads
  cmath cfenv complex random valarray locale clocale codecvt iosfwd ios
  istream ostream iostream fstream sstream syncstream streambuf iomanip
  cstdio cinttypes filesystem regex atomic thread stop_token mutex
  shared_mutex condition_variable semaphore latch barrier future
  csignal csetjmp cstdarg ctime)

# Folder of the checked file -> folders its quoted includes may name.
set(_may_platform platform)
set(_may_link link platform)
set(_may_keys keys platform)
set(_may_companions companions link platform)
set(_may_app app link keys companions platform)

set(_files)
foreach(_layer IN ITEMS link keys companions app)
  file(GLOB_RECURSE _found LIST_DIRECTORIES false RELATIVE ${ROOT}
    ${ROOT}/${_layer}/*.h ${ROOT}/${_layer}/*.hpp ${ROOT}/${_layer}/*.cpp ${ROOT}/${_layer}/*.cc)
  list(APPEND _files ${_found})
endforeach()
# The interface headers are what every layer includes: they hold to the
# same rule as the layers.
file(GLOB _found LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/platform/*.h)
list(APPEND _files ${_found})
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "no sources of link/, keys/, companions/ or app/ under ${ROOT}")
endif()

set(_bad)
foreach(_file IN LISTS _files)
  string(REGEX MATCH "^[^/]+" _layer "${_file}")
  cmake_path(GET _file PARENT_PATH _dir)
  file(STRINGS ${ROOT}/${_file} _lines REGEX "^[ \t]*#[ \t]*include")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _shown)
    set(_why "")
    if(_line MATCHES "include[ \t]*<([^>]*)>")
      if(NOT CMAKE_MATCH_1 IN_LIST _std_headers)
        set(_why "not a standard C++ header")
      endif()
    elseif(_line MATCHES "include[ \t]*\"([^\"]*)\"")
      set(_name "${CMAKE_MATCH_1}")
      # Looked up beside the including file first, then from the root, as
      # the compiler does.
      if(EXISTS ${ROOT}/${_dir}/${_name})
        set(_target "${_dir}/${_name}")
      else()
        set(_target "${_name}")
      endif()
      string(REGEX MATCH "^[^/]+" _top "${_target}")
      if(_name MATCHES "(^|/)\\.\\.(/|$)" OR _name MATCHES "^/")
        set(_why "a path out of its folder")
      elseif(NOT EXISTS ${ROOT}/${_target})
        set(_why "not a file of this tree")
      elseif(NOT _top IN_LIST _may_${_layer})
        set(_why "${_layer}/ may not include ${_top}/")
      elseif(_top STREQUAL "platform" AND NOT _target MATCHES "^platform/[^/]+$")
        set(_why "only the platform's interfaces, not its implementations")
      endif()
    else()
      set(_why "an include whose name is computed")
    endif()
    if(_why)
      list(APPEND _bad "  ${_file}: ${_shown} (${_why})")
    endif()
  endforeach()
endforeach()

list(LENGTH _files _count)
if(_bad)
  list(LENGTH _bad _bad_count)
  list(JOIN _bad "\n" _report)
  # One unwrapped line each (FATAL_ERROR would wrap them).
  message(NOTICE "includes that break the layers:\n${_report}")
  message(FATAL_ERROR "${_bad_count} includes break the layers")
endif()
message(STATUS "${_count} files of the logic include only what their layer may")
