#pragma once
// Never compiled: input of the test of cmake/CheckIncludes.cmake.
#include <fcntl.h>
#include "companions/Channel.h"
#include "keys/Keys.cpp"
#include "platform/qt/QtToolkit.h"
