// The stream's timing: the figures that the stream and the service placing tones in it must
// agree on. How they work together: docs/timing.md.
#pragma once

#include <chrono>
#include <cstdint>

namespace tonebeep {

// Room for a whole tone of the usual length and the silence ahead of it, so that a tone is
// handed over at once and nothing a busy machine does to this process can break it up.
inline constexpr std::chrono::microseconds kStreamBufferTime{1'000'000};
// The distance of the schedule ahead of the listener: what is queued when a tone is asked for,
// and so the delay from a request to its onset, once the stream runs.
inline constexpr std::chrono::microseconds kStreamLatency{360'000};
// A stream started by a tone asked for at once (a program's first) plays it at once, after
// kStartSilence: the program then runs ahead of the listener by the two, within kStreamLatency
// and at least this, so that the stream's top-ups and a late call still have room. A tone too
// short for this is preceded by the difference in silence.
inline constexpr std::chrono::microseconds kShortestLead{200'000};
static_assert(kShortestLead <= kStreamLatency);
// A stream's first tone or sound comes after this much silence: a path that loses the head of
// its start (ALSA's dmix starting a card on a slow machine, a server waking a suspended card)
// then loses silence, not the sound.
inline constexpr std::chrono::microseconds kStartSilence{20'000};
static_assert(kStartSilence < kShortestLead);
// Between tones the queue is topped up with silence only once it has fallen to a third of the
// latency (beyond the period and the server's own cycle, so the device never runs dry), and only
// up to five twelfths of it. The rest, up to the schedule, stays unwritten: a tone asked for
// that much late still finds its place in the stream free.
inline constexpr std::int64_t kFloorTwelfths = 4;
inline constexpr std::int64_t kRefillTwelfths = 5;
inline constexpr std::chrono::microseconds kUnwrittenAhead =
    kStreamLatency * (12 - kRefillTwelfths) / 12;
// How far behind the schedule the device may take data before a tone counts as not played:
// the device's own buffering plus its granule, with room to spare.
inline constexpr std::chrono::microseconds kTakeSlack{150'000};
// The last sample is taken to be heard this much after the device's lag says it should.
inline constexpr std::chrono::milliseconds kFinishMargin{50};
// The longest the stream waits at the end for its last tone to be heard: the device's lag,
// bounded by what it can hold, and the margin.
inline constexpr auto kLongestFinish = kStreamBufferTime + kTakeSlack + kFinishMargin;

// A stream the device has not yet taken a frame from is not stuck until this long after its
// tone's end: a sound server mixes only so many streams at once into one output (PulseAudio
// 32), and the next ones wait their turn, which many programs starting at once make them do.
inline constexpr std::chrono::milliseconds kFirstTakeAllowance{550};
// How long the worker keeps trying to open the device for a program's first tone, while the
// server refuses it or the device is busy for a moment (many programs starting at once).
inline constexpr std::chrono::milliseconds kOpenRetryAllowance{350};

}  // namespace tonebeep
