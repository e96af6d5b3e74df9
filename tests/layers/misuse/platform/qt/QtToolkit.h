#pragma once
// Never compiled: input of the test of cmake/CheckIncludes.cmake.
#include <QWidget>
