# The include check run on tests/layers/misuse, a tree that breaks the layers
# in every way the check knows and also holds includes that are allowed: it
# must fail, name every offending include and no other.
#
#   cmake -DCHECK=<CheckIncludes.cmake> -DROOT=<misuse tree> -P ExpectRejected.cmake
set(_expected
  "link/Link.h: #include <QWidget>"
  "link/Link.h: #include <sys/stat.h>"
  "link/Link.h: #include <unistd.h>"
  "link/Link.h: #include \"app/MainUnit.h\""
  "link/Link.h: #include \"../app/MainUnit.h\""
  "link/Link.h: #include \"platform/qt/QtToolkit.h\""
  "keys/Keys.cpp: #  include <windows.h>"
  "keys/Keys.cpp: #include <X11/Xlib.h>"
  "keys/Keys.cpp: #include \"companions/Channel.h\""
  "keys/Keys.cpp: #include \"keys/Missing.h\""
  "keys/Keys.cpp: #include KEYS_CONFIG"
  "companions/Channel.h: #include <xcb/xcb.h>"
  "companions/Channel.h: #include <termios.h>"
  "app/MainUnit.h: #include <fcntl.h>"
  "app/MainUnit.h: #include \"platform/qt/QtToolkit.h\""
  "platform/Clock.h: #include <QObject>")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECK}
  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
set(_said "${_out}${_err}")
set(_failures)
if(_result EQUAL 0)
  list(APPEND _failures "the check passed a tree that breaks the layers")
endif()
foreach(_line IN LISTS _expected)
  string(FIND "${_said}" "\n  ${_line} (" _at)
  if(_at EQUAL -1)
    list(APPEND _failures "not named: ${_line}")
  endif()
endforeach()
# Allowed includes (<vector>, "Near.h" beside the file, "platform/Clock.h",
# companions/ on link/, app/ on keys/) must not be named.
string(REGEX MATCHALL "\n  [^ \n]+: #" _named "${_said}")
list(LENGTH _named _named_count)
list(LENGTH _expected _expected_count)
if(NOT _named_count EQUAL _expected_count)
  list(APPEND _failures "${_named_count} includes named, ${_expected_count} expected")
endif()
if(_failures)
  list(JOIN _failures "\n" _report)
  message(FATAL_ERROR "${_report}\nthe check said:\n${_said}")
endif()
message(STATUS "all ${_expected_count} misplaced includes named, nothing else")
