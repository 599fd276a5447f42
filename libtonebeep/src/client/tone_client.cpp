/*
 * Plays a tone or sleeps for the calling thread, and turns what happened into codes and texts. A
 * tone takes the process's turn at the gate, asks the timeline where it starts, has the worker
 * play it under one deadline, and tells the timeline where it ended. A pause sleeps without the
 * turn and reports to the timeline only if the turn is free afterwards. The timeline is touched
 * only while the turn is held. Each tone leaves its outcome in the thread's failure record, from
 * which the message functions later build their text.
 */
#include "tone_client.h"

#include <tonebeep/tonebeep.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "call_gate.h"
#include "pc_speaker.h"
#include "service_state.h"
#include "stream_timing.h"
#include "thread_usage.h"
#include "timeline.h"
#include "worker_link.h"

namespace tonebeep {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The range the Windows tone service accepts; anything else fails there too.
constexpr std::uint32_t kLowestFrequencyHz = TONEBEEP_LOWEST_FREQUENCY_HZ;
constexpr std::uint32_t kHighestFrequencyHz = TONEBEEP_HIGHEST_FREQUENCY_HZ;
// "the frequency is outside 37 to 32767 Hz", built from the range above so that it cannot
// name another; an array with static storage, as tonebeep_strerror returns it.
constexpr auto kFrequencyFailureText = [] {
    // Starts as all zeros, and those zeros are the terminator: nothing below writes one. The text
    // takes 39 of the 64 characters.
    std::array<char, 64> text{};
    std::size_t length = 0;
    const auto add_text = [&](std::string_view part) {
        for (const char c : part) {
            text[length++] = c;
        }
    };
    const auto add_number = [&](std::uint32_t value) {
        // Ten digits hold the largest 32-bit value, 4294967295.
        std::array<char, 10> digits{};
        std::size_t count = 0;
        // The lowest digit comes out first, so 37 is stored as '7', '3' and the next loop reads it
        // backwards. Testing after the step gives the value 0 its one digit.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (count > 0) {
            text[length++] = digits[--count];
        }
    };
    add_text("the frequency is outside ");
    add_number(kLowestFrequencyHz);
    add_text(" to ");
    add_number(kHighestFrequencyHz);
    add_text(" Hz");
    return text;
}();
// A text of exactly 64 characters would fill the array and leave no zero at its end. A longer one
// already fails to compile, as a write outside the array is no constant expression.
static_assert(kFrequencyFailureText.back() == '\0', "the text must end within its array");
// A pause "for ever", as the Windows call's INFINITE.
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
// When a call last returned on this thread: one entered soon after needs no reading of the
// thread's usage.
thread_local steady_clock::time_point last_return_on_this_thread{};

// The thread's usage as it enters a call, if the call could count time outside the calls; read
// before anything else, so that the call's own waits are not in it.
std::optional<ThreadUsage> UsageOnEntry(steady_clock::time_point at) noexcept {
    // A call entered 300 microseconds after the last return skips the two system calls; one
    // entered after 500 or more makes them. The limit is per thread, so another thread's recent
    // call does not count here.
    if (at - last_return_on_this_thread < kShortestPause) {
        return std::nullopt;
    }
    return ThreadUsage::Now();
}

// A call returns: the timeline learns when, on which thread, and what the thread had used then.
void NoteReturn(Timeline& timeline) noexcept {
    // The usage is read before the clock, so that the cost of reading it falls inside the call. On
    // entry the order is the reverse, for the same reason.
    const auto usage = ThreadUsage::Now();
    const auto now = steady_clock::now();
    // The caller must hold the turn, since the timeline is shared by the process's threads.
    timeline.Returned(now, std::this_thread::get_id(), usage);
    last_return_on_this_thread = now;
}

}  // namespace

// Returns 1 if the tone was played, else 0 with the reason in the thread's failure record. Once
// the turn is taken, every way out goes through `finish`, so that the timeline learns of the end
// and the return of each call it was told had been entered.
std::int32_t Tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) noexcept {
    auto& state = State();
    ToneFailure& failure = LastFailure();
    // Read before the first wait and handed to each later one, so that an interruption arriving
    // between two waits is still noticed by the next.
    const auto since = state.gate.Interruptions();
    if (!state.gate.TakeTurn(since)) {
        // The turn was not taken, so the timeline must be left alone: this return does not go
        // through `finish`.
        failure = ToneFailure{TONEBEEP_ERROR_INTERRUPTED, frequency_hz};
        return 0;
    }
    // Lives to the end of the function, so the timeline is updated by `finish` before this object
    // is destroyed.
    const Turn turn(state.gate);
    // Counted from here: a Tone waiting for the one before it did not spend that time outside
    // the service.
    const auto entered_at = steady_clock::now();
    const auto usage = UsageOnEntry(entered_at);
    auto& timeline = state.timeline;
    // Replaces the whole record, so no rate, errno or speaker path of an earlier tone can get into
    // this one's message.
    failure = ToneFailure{TONEBEEP_OK, frequency_hz};
    const auto finish = [&](std::int32_t result, std::optional<steady_clock::time_point> end_at) {
        timeline.ToneEnded(end_at);
        NoteReturn(timeline);
        return result;
    };
    // Passing no end drops the timeline: the next tone is heard at once instead of being placed
    // after one that failed.
    const auto fail = [&](std::int32_t code, int system_error = 0) {
        failure.code = code;
        failure.system_error = system_error;
        return finish(0, std::nullopt);
    };
    timeline.Entered(entered_at, std::this_thread::get_id(), usage);
    // Checked before the worker is needed, so a frequency out of range starts no program. It still
    // counts as a failed tone and ends the timeline.
    if (frequency_hz < kLowestFrequencyHz || frequency_hz > kHighestFrequencyHz) {
        return fail(TONEBEEP_ERROR_FREQUENCY);
    }
    // Worked out from the moment of entry, before the worker is ensured, so that the time taken to
    // start a worker does not move the tone's place.
    const auto start_at = timeline.ToneStart(entered_at);
    const milliseconds duration{duration_ms};
    // One limit for starting the worker and for its answer together: a tone of 1000 ms has until
    // one second plus the allowance after entry, however much of that the start used up.
    const auto deadline = entered_at + duration + kAnswerAllowance;
    int system_error = 0;
    if (const auto code = EnsureWorker(state, deadline, system_error); code != TONEBEEP_OK) {
        return fail(code, system_error);
    }
    // The tone works from its own copy, so a SetOutput on another thread cannot change the name
    // between the request and the failure record.
    char output[kOutputNameSize];
    state.ReadOutput(output);
    failure.named_output = output[0] != '\0';
    LastOutput() = OutputUsed::kNone;
    std::optional<ToneAnswer> answer;
    // When the wait is refused, nothing is sent, `answer` stays empty and DoneWaiting is not
    // called, as it pairs only with a WaitOn that returned true.
    if (state.gate.WaitOn(state.worker->socket_fd(), since)) {
        answer = state.worker->PlayTone(frequency_hz, duration, start_at, deadline,
                                        tonebeep::WorkerProcess::kLongestWait,
                                        {state.volume_percent.load(), output});
        state.gate.DoneWaiting();
    }
    // The lines below read `answer` unchecked, so a missing answer must never come back from here
    // as TONEBEEP_OK.
    if (const auto code = AfterRequest(state, answer.has_value(), since); code != TONEBEEP_OK) {
        return fail(code);
    }
    LastOutput() = answer->output;
    failure.speaker = IsSpeaker(answer->output);
    if (IsSpeakerPath(output)) {
        std::memcpy(failure.speaker_path, output, sizeof output);
    }
    failure.rate_hz = answer->rate_hz;
    failure.system_error = answer->system_error;
    switch (answer->error) {
        case tonebeep::DeviceError::kNone:
            // No device error does not by itself mean the tone was heard: an answer with `played`
            // false is still a failure.
            failure.code = answer->played ? TONEBEEP_OK : TONEBEEP_ERROR_DEVICE_FAILED;
            break;
        case tonebeep::DeviceError::kNoDevice:
            failure.code = TONEBEEP_ERROR_NO_DEVICE;
            break;
        case tonebeep::DeviceError::kUnrenderable:
            // Silence stood in for the tone: the call takes the tone's length all the same, a
            // program's first (which returns early, as its tone sounds) too.
            failure.code = TONEBEEP_ERROR_UNRENDERABLE;
            // Sleeps to a moment counted from entry, not for a length: if a 500 ms tone is
            // answered after 120 ms, 380 ms remain.
            if (!state.gate.SleepUntil(entered_at + duration, since)) {
                return fail(TONEBEEP_ERROR_INTERRUPTED);
            }
            break;
        case tonebeep::DeviceError::kFailed:
        case tonebeep::DeviceError::kNotSound:  // a sound's only
        case tonebeep::DeviceError::kBusy:
        case tonebeep::DeviceError::kTonesOnly:
            failure.code = TONEBEEP_ERROR_DEVICE_FAILED;
            break;
    }
    // Unlike `fail`, this passes on the end the worker gave even when the result is 0, so a tone
    // that was not played can still keep the timeline going.
    return finish(answer->played ? 1 : 0, answer->end_at);
}

// Sleeps without holding the turn, so several threads can pause at once and beside a Tone. The
// clock is read first, so the sleep's end is counted from the call itself.
void Pause(std::uint32_t duration_ms) noexcept {
    const auto called_at = steady_clock::now();
    const auto usage = UsageOnEntry(called_at);
    auto& state = State();
    // Zero only offers the processor to other threads, then goes on to the timeline as a pause of
    // no length. The infinite value becomes a sleep with no deadline; 1500 becomes one that ends
    // 1.5 seconds after the call.
    if (duration_ms == 0) {
        ::sched_yield();
    } else if (const auto since = state.gate.Interruptions(); !state.gate.SleepUntil(
                   duration_ms == kInfinite ? std::nullopt
                                            : std::optional{called_at + milliseconds{duration_ms}},
                   since)) {
        // Cut short: the timeline takes the time it lasted for time outside the calls.
        return;
    }
    // A Tone playing on another thread keeps the timeline to itself: the pause is not held up
    // for it.
    if (!state.gate.TryTakeTurn()) {
        return;
    }
    const Turn turn(state.gate);
    auto& timeline = state.timeline;
    // With no tone placed there is nothing to measure the pause from: the next tone is heard at
    // once anyway.
    if (timeline.placed()) {
        // Given the moment before the sleep, so the time slept lies inside the call and is not
        // counted as time outside it as well. Asked for 100 ms and woken after 104, the timeline
        // still moves on by 100.
        timeline.Entered(called_at, std::this_thread::get_id(), usage);
        timeline.Paused(milliseconds{duration_ms});
        NoteReturn(timeline);
    }
}

// Takes no turn: a Tone in progress holds it, and waiting for it would put off the cut until the
// tone was over.
int Interrupt() noexcept {
    return State().gate.Interrupt();
}

// A value above the limit is refused, not clamped, and the earlier setting stays. Tone reads the
// volume as it makes its request, so one already sent keeps its own.
bool SetVolume(std::uint32_t percent) noexcept {
    if (percent > TONEBEEP_DEFAULT_VOLUME_PERCENT) {
        return false;
    }
    State().volume_percent.store(percent);
    return true;
}

// Null means the same as the empty name: ALSA's default output. A refused name leaves the earlier
// output in place.
bool SetOutput(const char* name) noexcept {
    if (name == nullptr) {
        name = "";
    }
    if (!IsOutputName(name)) {
        return false;
    }
    auto& state = State();
    // The copy below has no bound of its own: whatever IsOutputName accepts must fit in
    // `state.output` with its terminator.
    const std::lock_guard writing(state.output_lock);
    std::strcpy(state.output, name);
    return true;
}

ToneFailure LastToneFailure() noexcept {
    return LastFailure();
}

// Each text has static storage, so the pointer stays valid for good and can be used from any
// thread.
const char* ToneFailureText(std::int32_t code) noexcept {
    switch (code) {
        case TONEBEEP_OK:
            return "no error";
        case TONEBEEP_ERROR_FREQUENCY:
            return kFrequencyFailureText.data();
        case TONEBEEP_ERROR_NO_WORKER:
            return "the worker program is not installed";
        case TONEBEEP_ERROR_WORKER:
            return "the worker program did not answer in time";
        case TONEBEEP_ERROR_NO_DEVICE:
            return "no sound server or device";
        case TONEBEEP_ERROR_UNRENDERABLE:
            return "the device cannot carry the frequency";
        case TONEBEEP_ERROR_DEVICE_FAILED:
            return "the sound device or server stopped taking sound";
        case TONEBEEP_ERROR_SYSTEM:
            return "the worker program could not be started";
        case TONEBEEP_ERROR_INTERRUPTED:
            return "the tone was cut by tonebeep_interrupt";
        case TONEBEEP_ERROR_ARGUMENT:
            return "no sound given, or flags that do not go together";
        case TONEBEEP_ERROR_NO_FILE:
            return "the sound file cannot be opened";
        case TONEBEEP_ERROR_NOT_SOUND:
            return "not a sound file that plays";
        case TONEBEEP_ERROR_BUSY:
            return "another sound is playing";
        case TONEBEEP_ERROR_NO_SOUND:
            return "the sound theme has no sound for the event";
        case TONEBEEP_ERROR_TONES_ONLY:
            return "the PC speaker plays tones only";
        default:
            return "unknown error";
    }
}

const char* LastOutputText() noexcept {
    switch (LastOutput()) {
        case OutputUsed::kServer:
            return "the sound server that ALSA's default output leads to, spoken to through "
                   "libpulse";
        case OutputUsed::kAlsaNamed:
            return "the ALSA output it was given by name";
        case OutputUsed::kAlsaDefault:
            return "ALSA's default output, which is no sound server's plugin";
        case OutputUsed::kAlsaNoServer:
            return "ALSA's default output: it leads to a sound server, but none answered through "
                   "libpulse";
        case OutputUsed::kSpeakerNamed:
            return "the PC speaker it was given";
        case OutputUsed::kSpeakerFallback:
            return "the PC speaker: no ALSA output could be opened";
        case OutputUsed::kNone:
            break;
    }
    // Reached for kNone, and for a value that none of the cases names.
    return "";
}

namespace {

// What made a sound's file one that does not play.
const char* SoundFaultText(std::uint32_t fault, int system_error) noexcept {
    // A number that matches no enumerator falls through to the general text at the end.
    switch (static_cast<SoundFault>(fault)) {
        case SoundFault::kTruncated:
            return "it is cut short";
        case SoundFault::kOutOfRange:
            return "its rate or number of channels is beyond what plays";
        case SoundFault::kReadFailed:
            // strerrordesc_np gives null for a number it does not know, hence the second test.
            return system_error > 0 && ::strerrordesc_np(system_error) != nullptr
                       ? ::strerrordesc_np(system_error)
                       : "it cannot be read";
        case SoundFault::kNone:
        case SoundFault::kUnrecognised:
            break;
    }
    return "no sound file of a format that plays";
}

// Why the PC speaker could not be opened, naming its device and what to do.
int SpeakerFailure(const ToneFailure& failure, char* message, std::size_t size) noexcept {
    // Must outlive `path`, which may point into it. The path the program named comes first, then
    // one found by a search; null means that neither exists, and each case below words that
    // differently.
    char found[kSpeakerPathSize]{};
    const char* path = failure.speaker_path[0] != '\0' ? failure.speaker_path
                       : FindSpeaker(found)            ? found
                                                       : nullptr;
    switch (failure.system_error) {
        case ENOENT:
            return path != nullptr
                       ? std::snprintf(message, size, "there is no device %s", path)
                       : std::snprintf(message, size,
                                       "there is no PC speaker (no input device takes tones: "
                                       "the module pcspkr is not loaded, or the machine has none)");
        case ENOTTY:
            return std::snprintf(message, size, "%s is not a PC speaker (it takes no tones)",
                                 path != nullptr ? path : "the device");
        case EACCES:
        case EPERM:
            return std::snprintf(message, size,
                                 "this user may not write to the PC speaker %s (the seat's user "
                                 "may once the package's udev rule tags it; elsewhere an "
                                 "administrator grants a group: see tonebeep(1))",
                                 path != nullptr ? path : "");
        default:
            return std::snprintf(message, size, "cannot open the PC speaker %s (%s)",
                                 path != nullptr ? path : "",
                                 failure.system_error > 0 ? ::strerrordesc_np(failure.system_error)
                                                          : "unknown error");
    }
}

}  // namespace

const char* LastToneFailureMessage() noexcept {
    // One buffer per thread, so threads do not overwrite each other's message. It has room for a
    // longest path and the words around it.
    static thread_local char message[PATH_MAX + 160];
    const ToneFailure& failure = LastFailure();
    // What an errno adds, in English as the rest of the message.
    const auto reason = [&failure] {
        // Gives an empty string instead of null, so the result can go straight to %s and be tested
        // by its first character.
        const char* text =
            failure.system_error > 0 ? ::strerrordesc_np(failure.system_error) : nullptr;
        return text != nullptr ? text : "";
    };
    const char* base = ToneFailureText(failure.code);
    int length = 0;
    switch (failure.code) {
        case TONEBEEP_OK:
            message[0] = '\0';
            return message;
        case TONEBEEP_ERROR_FREQUENCY:
            length = std::snprintf(message, sizeof message, "%u Hz is outside %u to %u Hz",
                                   failure.frequency_hz, kLowestFrequencyHz, kHighestFrequencyHz);
            break;
        case TONEBEEP_ERROR_NO_WORKER:
            if (const char* path = tonebeep::WorkerPath(); path[0] != '\0') {
                length =
                    std::snprintf(message, sizeof message, "%s (%s: %s)", base, path, reason());
            } else {
                length = std::snprintf(message, sizeof message,
                                       "%s (none beside the library, none at %s)", base,
                                       tonebeep::InstalledWorkerPath());
            }
            break;
        case TONEBEEP_ERROR_UNRENDERABLE:
            // The highest frequency named is the last whole one below half the rate: 44100 Hz
            // gives 22049. A rate of 0 is kept out because the unsigned subtraction would wrap
            // round to a huge number.
            length =
                std::snprintf(message, sizeof message,
                              "the device cannot carry %u Hz (it runs at %u Hz: at most %u Hz)",
                              failure.frequency_hz, failure.rate_hz,
                              failure.rate_hz > 0 ? (failure.rate_hz - 1) / 2 : 0);
            break;
        case TONEBEEP_ERROR_NO_FILE:
            length = std::snprintf(message, sizeof message, "cannot open %s (%s)",
                                   failure.sound_name, reason());
            break;
        case TONEBEEP_ERROR_NOT_SOUND:
            // With a name it reads "a.wav is not a sound file that plays (it is cut short)"; for a
            // sound from memory, which has no name, it begins "the bytes are".
            length = std::snprintf(message, sizeof message, "%s%s%s (%s)",
                                   failure.sound_name[0] != '\0' ? failure.sound_name : "the bytes",
                                   failure.sound_name[0] != '\0' ? " is " : " are ", base,
                                   SoundFaultText(failure.sound_fault, failure.system_error));
            break;
        case TONEBEEP_ERROR_NO_SOUND:
            length = std::snprintf(message, sizeof message,
                                   "the sound theme has no sound for \"%s\"", failure.sound_name);
            break;
        case TONEBEEP_ERROR_NO_DEVICE:
            // Comes before the test for a named output, because a speaker's ENOENT has a text of
            // its own. What neither test takes goes on to the general form, with the errno's text
            // if there is one.
            if (failure.speaker) {
                length = SpeakerFailure(failure, message, sizeof message);
                break;
            }
            // ALSA knows no output of a name it was given, or no card of a number.
            if (failure.named_output && failure.system_error == ENOENT) {
                length = std::snprintf(message, sizeof message, "no output of that name");
                break;
            }
            [[fallthrough]];
        default:
            length = reason()[0] != '\0'
                         ? std::snprintf(message, sizeof message, "%s (%s)", base, reason())
                         : std::snprintf(message, sizeof message, "%s", base);
            break;
    }
    // One line on a terminal, whatever a path held.
    for (int i = 0; i < length && i < static_cast<int>(sizeof message) - 1; ++i) {
        // snprintf returns the length the full text would have had, so the loop is also bounded by
        // the buffer. The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up
        // would test as below 0x20 and be replaced.
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte < 0x20 || byte == 0x7f) {
            message[i] = '?';
        }
    }
    return message;
}

}  // namespace tonebeep
