#include "placement_cases.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "stream_timing.h"
#include "thread_usage.h"
#include "tone_client.h"

namespace service_host {
namespace {

// A process of its own that stops this one for a while and lets it go on, as a busy machine or
// Ctrl+Z and fg do; forked before the first Beep, so it shares nothing with the service.
class Staller {
  public:
    Staller() {
        int ends[2];
        if (::pipe(ends) != 0) {
            std::abort();
        }
        const pid_t target = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            int request[2];
            while (::read(ends[0], request, sizeof request) == sizeof request) {
                std::this_thread::sleep_for(milliseconds{request[0]});
                ::kill(target, SIGSTOP);
                std::this_thread::sleep_for(milliseconds{request[1]});
                ::kill(target, SIGCONT);
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        command_ = ends[1];
    }
    Staller(const Staller&) = delete;
    Staller& operator=(const Staller&) = delete;
    ~Staller() {
        ::close(command_);
        ::waitpid(pid_, nullptr, 0);
    }
    // Stops this process `after` from now, for `stall`.
    void Stall(milliseconds after, milliseconds stall) const {
        const int request[2] = {static_cast<int>(after.count()), static_cast<int>(stall.count())};
        if (::write(command_, request, sizeof request) != sizeof request) {
            std::abort();
        }
    }

  private:
    pid_t pid_ = -1;
    int command_ = -1;
};

int SleepPause(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    tonebeep::Pause(150);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 250);
    return e.Written();
}

int SleepForPause(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    std::this_thread::sleep_for(milliseconds{150});
    const double outside_ms = MsSince(returned);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 100 + outside_ms);
    return e.Written();
}

int WorkThenSleep(Expectations& e) {
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    volatile std::uint64_t sum = 0;
    while (Clock::now() - returned < milliseconds{120}) {
        sum = sum + 1;
    }
    const double work_ms = MsSince(returned);
    tonebeep::Pause(50);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 100 + work_ms + 50);
    return e.Written();
}

int StallInBeep(Expectations& e) {
    const Staller staller;
    e.Check(tonebeep::Tone(440, 100) == 1,
            "first Beep");  // the device is open: the stall hits a tone
    // Asking for the stall is the program's own time between the calls (waking the staller may
    // take it the better part of a millisecond): the spacing counts it, unless the thread never
    // gave up its processor meanwhile.
    const auto usage_before = tonebeep::ThreadUsage::Now();
    const auto returned = Clock::now();
    staller.Stall(milliseconds{120}, milliseconds{150});
    const double outside_ms = MsSince(returned);
    const auto usage_after = tonebeep::ThreadUsage::Now();
    const bool only_kept_waiting =
        usage_before && usage_after && tonebeep::NoPauseOfItsOwn(*usage_before, *usage_after);
    const double asking_ms = only_kept_waiting ? 0 : outside_ms;
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 300) == 1, "stalled Beep");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep after the stall");
    e.Tone(100);
    e.Tone(300);
    e.Tone(100);
    e.Spacing(0, 120 + asking_ms);
    e.Spacing(1, 320);
    return e.Written();
}

int StallInSleep(Expectations& e) {
    const Staller staller;
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    const auto returned = Clock::now();
    staller.Stall(milliseconds{20}, milliseconds{150});
    const double asking_ms = MsSince(returned);
    tonebeep::Pause(100);
    e.Check(tonebeep::Tone(440, 100) == 1, "Beep after the stall");
    e.Tone(100);
    e.Tone(100);
    e.Spacing(0, 200 + asking_ms);
    return e.Written();
}

// A busy machine keeps the program from a processor between two calls: that wait is the
// machine's, not a pause the program made. The program's thread shares one processor with a busy
// thread and gives it way at once (an idle-class thread); woken between the calls, the busy
// thread takes it for a while.
int PreemptedBetweenCalls(Expectations& e) {
    // The worker is started first, so that it inherits neither the processor nor the class.
    e.Check(tonebeep::Tone(440, 100) == 1, "first Beep");
    cpu_set_t one_processor;
    CPU_ZERO(&one_processor);
    CPU_SET(::sched_getcpu(), &one_processor);
    const auto pin = [&one_processor] {
        return ::pthread_setaffinity_np(::pthread_self(), sizeof one_processor, &one_processor) ==
               0;
    };
    e.Check(pin(), "pinned to one processor");
    std::atomic<bool> go{false};
    std::jthread busy([&] {
        pin();
        go.wait(false);
        const auto woken = Clock::now();
        volatile std::uint64_t sum = 0;
        while (Clock::now() - woken < milliseconds{20}) {
            sum = sum + 1;
        }
    });
    const sched_param no_priority{};
    e.Check(::sched_setscheduler(0, SCHED_IDLE, &no_priority) == 0, "an idle-class thread");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "second Beep");
    const auto returned = Clock::now();
    go = true;
    go.notify_one();
    const double outside_ms = MsSince(returned);
    // Without the wait there is nothing to check.
    e.Check(outside_ms >= 2,
            "kept from the processor for only " + std::to_string(outside_ms) + " ms");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(440, 100) == 1, "third Beep");
    e.Tone(100);
    e.Tone(100);
    e.Tone(100);
    e.Spacing(1, 120);
    return e.Written();
}

// A program's first tone is heard at once after the stream's start silence, and the program then
// runs the stream's latency ahead of the listener: its first Beep returns that much before the
// tone's end. A first tone too short for the shortest lead the stream keeps comes after the
// difference in silence, so that the next tone still finds its place.
constexpr double kStartSilenceMs =
    std::chrono::duration<double, std::milli>(tonebeep::kStartSilence).count();

int FirstTone(Expectations& e, std::uint32_t duration_ms, double onset_ms, double early_ms) {
    const auto asked = Clock::now();
    e.Check(tonebeep::Tone(440, duration_ms) == 1, "first Beep");
    const double took_ms = MsSince(asked);
    // The worker's start and the device's open come first: some tens of milliseconds.
    e.Check(took_ms >= duration_ms - early_ms && took_ms < duration_ms - early_ms + 250,
            "first Beep took " + std::to_string(took_ms) + " ms");
    tonebeep::Pause(20);
    e.Check(tonebeep::Tone(660, 100) == 1, "second Beep");
    e.Tone(duration_ms);
    e.Tone(100);
    e.Onset(0, onset_ms);
    e.Spacing(0, duration_ms + 20);
    return e.Written();
}

int Pulses(Expectations& e) {
    constexpr int kPulses = 600;
    int played = 0;
    for (int i = 0; i < kPulses; ++i) {
        played += tonebeep::Tone(1000, 1);
        std::this_thread::sleep_for(milliseconds{1});
        e.Tone(0);
    }
    e.Check(played == kPulses, std::to_string(played) + " of 600 pulses played");
    return e.Written();
}

}  // namespace

std::span<const HostCase> PlacementCases() {
    // All but pulses hold where the service put a tone against the program's own time stamps to
    // half a millisecond: under an emulator the calls alone take about that long.
    static constexpr std::array kCases = {
        HostCase{"sleep", Where::kOnBuildMachine, LogOnly<SleepPause>},
        HostCase{"sleep_for", Where::kOnBuildMachine, LogOnly<SleepForPause>},
        HostCase{"work_then_sleep", Where::kOnBuildMachine, LogOnly<WorkThenSleep>},
        HostCase{"stall_in_beep", Where::kOnBuildMachine, LogOnly<StallInBeep>},
        HostCase{"stall_in_sleep", Where::kOnBuildMachine, LogOnly<StallInSleep>},
        HostCase{"preempted", Where::kOnBuildMachine, LogOnly<PreemptedBetweenCalls>},
        // Heard after the start's silence, the usual latency less that silence early.
        HostCase{"first_tone", Where::kOnBuildMachine,
                 [](Expectations& e, const CaseFolder&) {
                     return FirstTone(e, 500, kStartSilenceMs, 360 - kStartSilenceMs);
                 }},
        // Shorter than the shortest lead (200 ms): after 100 ms of silence, at the tone's end.
        HostCase{"first_tone_short", Where::kOnBuildMachine,
                 [](Expectations& e, const CaseFolder&) { return FirstTone(e, 100, 100, 100); }},
        HostCase{"pulses", Where::kAnywhere, LogOnly<Pulses>},
    };
    return kCases;
}

}  // namespace service_host
