// The Linux tone service through its two calls, and its worker and stream where a case needs
// to reach inside. The device cases run on whatever ALSA's default output is: the tests are
// registered with it set to a null output (tests/null_output.conf), and
// tests/sound/with_sound_server.sh runs them against a private sound server.
#include "tone_service/tone_service.h"

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "audio_worker.h"
#include "pcm_stream.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

template <typename F>
milliseconds TimeOf(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(Beep, FrequenciesOutsideTheServiceRangeFailAtOnce) {
    for (const std::uint32_t frequency_hz : {0u, 36u, 32768u, 0xFFFFFFFFu}) {
        std::int32_t result = 1;
        const auto took = TimeOf([&] { result = Beep(frequency_hz, 1000); });
        EXPECT_EQ(result, 0) << frequency_hz << " Hz";
        EXPECT_LT(took, milliseconds{50}) << frequency_hz << " Hz";
    }
}

void CountSignal(int) {}

TEST(Sleep, SleepsTheFullTimeThoughSignalsArrive) {
    // A signal every 3 ms interrupts the sleep many times over.
    struct sigaction action {};
    action.sa_handler = CountSignal;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval every_3ms{{0, 3000}, {0, 3000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_3ms, nullptr), 0);
    const auto took = TimeOf([] { Sleep(120); });
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(took, milliseconds{120});
    EXPECT_LT(took, milliseconds{400});
}

TEST(Sleep, ZeroYieldsAndInfiniteNeverReturns) {
    EXPECT_LT(TimeOf([] { Sleep(0); }), milliseconds{50});
    // INFINITE: still asleep in a child (where a deadline computed from it must not come round).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Sleep(0xFFFFFFFFu);
        _exit(0);
    }
    std::this_thread::sleep_for(milliseconds{300});
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "Sleep(INFINITE) returned";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

using BeepOnDevice = testing::Test;

TEST_F(BeepOnDevice, ReturnsOnceTheWholeToneIsWithTheDevice) {
    Beep(440, 10);  // the first tone also opens the device
    std::int32_t result = 0;
    const auto took = TimeOf([&] { result = Beep(440, 300); });
    EXPECT_NE(result, 0);
    // Placed right after the first tone, and back once the schedule reaches its end: about the
    // tone's length, less however late the first tone's Beep returned on a busy machine (a call
    // up to 200 ms late is still placed where the calls before it lead), and not the latency
    // more, which would be the time until the tone is heard.
    EXPECT_GE(took, milliseconds{100});
    EXPECT_LT(took, milliseconds{400});
}

TEST_F(BeepOnDevice, AfterAnyPauseReturnsAtItsTonesEnd) {
    // Beep, Sleep(pause), Beep: the second Beep's tone starts where the program's calls put it
    // (or, once the idle stream has been closed after a second, as soon as it is opened again),
    // so the Beep takes its tone's length, however long the pause.
    constexpr std::uint32_t kToneMs = 200;
    ASSERT_NE(Beep(440, kToneMs), 0);
    for (const std::uint32_t pause_ms : {20u, 300u, 900u, 1100u, 1300u}) {
        Sleep(pause_ms);
        std::int32_t result = 0;
        const auto took = TimeOf([&] { result = Beep(440, kToneMs); });
        EXPECT_NE(result, 0) << "after " << pause_ms << " ms";
        // The onset, in the stream's schedule, lies at most this much after the call; and no
        // more before it than a call may come late and still be placed where the calls before it
        // lead (as when the previous Beep returned late on a busy machine).
        const auto onset_after_call = took - milliseconds{kToneMs};
        EXPECT_GE(onset_after_call, milliseconds{-200}) << "after " << pause_ms << " ms";
        EXPECT_LT(onset_after_call, milliseconds{60}) << "after " << pause_ms << " ms";
    }
}

TEST_F(BeepOnDevice, EveryFrequencyOfTheServiceTakesItsTonesTime) {
    // The device runs at 48 kHz: nothing above 24 kHz can be rendered. Such a tone still takes
    // its time, as on the Windows service, and returns 0; the rest of the range sounds.
    struct Case {
        std::uint32_t frequency_hz;
        std::int32_t result;
    };
    Beep(440, 10);  // the device is open: what is timed is each tone alone
    for (const Case c : {Case{37, 1}, Case{20000, 1}, Case{24000, 0}, Case{32767, 0}}) {
        std::int32_t result = -1;
        const auto took = TimeOf([&] { result = Beep(c.frequency_hz, 200); });
        EXPECT_EQ(result, c.result) << c.frequency_hz << " Hz";
        EXPECT_GE(took, milliseconds{100}) << c.frequency_hz << " Hz";
        EXPECT_LT(took, milliseconds{400}) << c.frequency_hz << " Hz";
    }
}

TEST_F(BeepOnDevice, ZeroLengthToneSucceedsAtOnce) {
    Beep(440, 10);  // the device is open: what is timed is the empty tone alone
    std::int32_t result = 0;
    const auto took = TimeOf([&] { result = Beep(440, 0); });
    EXPECT_NE(result, 0);
    EXPECT_LT(took, milliseconds{200});
}

// Long tones through the worker itself, where the longest single wait for its answer can be
// made short: a tone many times longer still plays to its end, and the longest tone the calls
// can ask for is taken and played, not failed or cut at once.
TEST(WorkerOnDevice, WaitsForTonesLongerThanItsLongestWait) {
    auto worker = tone_service::WorkerProcess::Start();
    ASSERT_TRUE(worker);
    constexpr milliseconds kLongestWait{50};
    constexpr milliseconds kTone{1500};
    // The first tone opens the device (slow under an emulator); what is timed is the long one.
    const auto opened = Clock::now();
    ASSERT_TRUE(worker->PlayTone(440, milliseconds{0}, opened, opened + milliseconds{5000}));
    const auto asked = Clock::now();
    const auto answer =
        worker->PlayTone(440, kTone, asked, asked + kTone + milliseconds{750}, kLongestWait);
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->played);
    EXPECT_GE(took, kTone);
    EXPECT_LT(took, kTone + milliseconds{300});
}

TEST(WorkerOnDevice, PlaysTheLongestToneUntilItsDeadline) {
    auto worker = tone_service::WorkerProcess::Start();
    ASSERT_TRUE(worker);
    const auto asked = Clock::now();
    const auto answer = worker->PlayTone(440, milliseconds{0xFFFFFFFFu}, asked,
                                         asked + milliseconds{1000}, milliseconds{100});
    // Still playing when the caller gave up: the worker is ended, not answered early.
    EXPECT_FALSE(answer);
    EXPECT_GE(Clock::now() - asked, milliseconds{1000});
}

// A device with little room: the stream's latency is what the buffer allows, and between tones
// the queue ahead of the listener is topped up before it runs out, however small. (The null
// output grants any size asked for; a sound server grants sizes of its own.)
TEST(StreamOnDevice, SmallBuffersNeverRunDryBetweenTones) {
    using std::chrono::microseconds;
    struct Case {
        microseconds buffer;
        microseconds period;
    };
    for (const Case c : {Case{microseconds{1'000'000}, microseconds{100'000}},
                         Case{microseconds{200'000}, microseconds{100'000}},
                         Case{microseconds{100'000}, microseconds{50'000}},
                         Case{microseconds{60'000}, microseconds{20'000}}}) {
        const auto label = testing::Message() << c.buffer.count() << " us buffer";
        auto stream = tone_service::PcmStream::Open(c.buffer, c.period);
        ASSERT_TRUE(stream) << label;
        auto end_at = Clock::now();
        ASSERT_EQ(stream->PlayTone(440, milliseconds{50}, Clock::now(), end_at),
                  tone_service::ToneResult::kPlayed)
            << label;
        const auto until = Clock::now() + milliseconds{400};
        microseconds least = stream->queued_ahead();
        while (Clock::now() < until) {
            // What the queue held when the stream asked to be fed again: a busy machine may wake
            // this test later than that, which is the scheduler's doing, not the stream's.
            const auto due = Clock::now() + stream->feed_interval();
            std::this_thread::sleep_until(due);
            const auto overslept = std::chrono::duration_cast<microseconds>(Clock::now() - due);
            least = std::min(least, stream->queued_ahead() + overslept);
            ASSERT_TRUE(stream->KeepFed()) << label;
        }
        EXPECT_GT(least, microseconds{0}) << label;
    }
}

}  // namespace
