// The two platform calls the sweep is made of. On Windows they are the system's own; elsewhere
// the program links the Linux tone service (or a test's recording stand-in) behind the same
// declarations.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "tone_service/tone_service.h"
#endif
