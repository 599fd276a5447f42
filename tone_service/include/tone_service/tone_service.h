// The Linux tone service: the two calls of the Windows tone service, with the same shapes.
//
// Beep sounds a sine tone of `frequency_hz` for `duration_ms` on ALSA's "default" output and
// returns once the whole tone has gone to the device, the output's fixed latency before its end
// is heard, so that a Beep-Sleep-Beep sequence sounds exactly as far apart as it is called.
// It returns nonzero on success and 0 on any failure: frequency outside 37..32767 Hz or beyond
// what the device can render, no device, no server, a server gone or stuck.
// It never throws, never prints and never blocks for much longer than the tone itself.
//
// Sleep suspends the calling thread for the full `duration_ms`, signals notwithstanding.
//
// For single-threaded programs: Beep forks a worker process, which is ended when the thread that
// forked it ends (PR_SET_PDEATHSIG follows that thread, not the process).
#pragma once

#include <cstdint>

std::int32_t Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept;
void Sleep(std::uint32_t duration_ms) noexcept;
