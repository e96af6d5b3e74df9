#pragma once
// The system tests' scratch folders and file helpers.
#include "tests/support/TempDir.h"

using testsupport::TempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;
