// The Linux tone service: the two calls of the Windows tone service, with the same shapes.
//
// Beep sounds a sine tone of `frequency_hz` for `duration_ms` on ALSA's "default" output and
// returns once the whole tone has gone to the device, the output's fixed latency before its end
// is heard, so that tones sound exactly as far apart as they are called: a pause made by any
// means between calls (Sleep, another sleep, work) is heard as made (less than half a
// millisecond between calls is taken for their own cost, not a pause).
// It returns 1 when the tone sounded. It returns 0 at once for a frequency outside 37..32767 Hz
// and when no worker program is installed; 0 after the tone's length for a frequency the device
// cannot carry (above half its rate: silence is played for the tone's length); and 0 on any
// other failure (no device, no server, a server gone or stuck) within the tone's length plus a
// second. It never throws, never prints and never blocks for much longer than the tone itself.
//
// Sleep suspends the calling thread for the full `duration_ms`, signals notwithstanding;
// Sleep(0) yields the processor, Sleep(0xFFFFFFFF) (INFINITE) never returns.
//
// Both are safe from any thread (concurrent Beeps play one after the other), from atexit
// handlers and static destructors (one called after the program's end has begun returns once its
// tone has been heard), and in both processes after fork (the child starts a worker of its own at
// its first Beep; neither disturbs the other's). The device work runs in a separate program,
// spawned with default signal handling and an empty mask, holding none of the caller's fds and
// not the caller's child, so the caller's handlers, mask, fds and waits for children are its own.
// If the caller closes or replaces the service's socket fd, the service leaves that fd alone and
// starts a new worker; the tone still unheard on the old one is cut. A normal exit waits until
// the last tone has been heard; an abnormal end (a signal) cuts it.
#pragma once

#include <cstdint>

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept;
void Sleep(std::uint32_t duration_ms) noexcept;
