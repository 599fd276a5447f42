// The two platform calls the sweep is made of. On Windows they are the system's own; elsewhere
// they come from the tone service's shared library (or a test's recording stand-in behind the
// same C interface), under the same names.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <tonebeep/windows_beep.h>
#endif
