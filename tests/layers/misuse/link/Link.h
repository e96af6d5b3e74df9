#pragma once
// Never compiled: input of the test of cmake/CheckIncludes.cmake.
#include <vector>
#include <QWidget>
#include <sys/stat.h>
#include <unistd.h>
#include "app/MainUnit.h"
#include "../app/MainUnit.h"
#include "platform/Clock.h"
#include "platform/qt/QtToolkit.h"
#include "Near.h"
