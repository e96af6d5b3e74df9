// Never compiled: input of the test of cmake/CheckIncludes.cmake.
#  include <windows.h>
#include <X11/Xlib.h>
#include "companions/Channel.h"
#include "keys/Missing.h"
#include KEYS_CONFIG
