// The monitor's output function: everything the process prints through the utility library
// goes, line by line, into every registered list box (the system log always, the command
// console while one of its commands runs).  A list box keeps at most 501 lines written since
// its registration.
#pragma once

#include <cstdarg>

#include "zwin.h"

// The output function given to the utility library.
int QsmOutput(const char *format, va_list args);
// Registers the list box at the head of the list, with its line count 0.
void QsmAddOutputHwnd(HWND list);
// Removes the newest registration of the list box (nothing when there is none).
void QsmRemoveOutputHwnd(HWND list);
// The line count of the newest registration of the list box, 0 without one; and setting it.
int QsmGetOutputHwndMsgCnt(HWND list);
void QsmSetOutputHwndMsgCnt(HWND list, int count);
// Removes every registration.
void QsmRemoveAllOutputHwnd();
