#pragma once
// Never compiled: input of the test of cmake/CheckIncludes.cmake.
#include <string>
#include <xcb/xcb.h>
#include <termios.h>
#include "link/Link.h"
#include "platform/Clock.h"
