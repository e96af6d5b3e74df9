#pragma once
// <windows.h> without the macros that would rename the platform interfaces'
// methods (MessageBox, FindWindow, PostMessage, RegisterWindowMessage):
// this code calls the "A" functions by their full names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef MessageBox
#undef FindWindow
#undef PostMessage
#undef RegisterWindowMessage
