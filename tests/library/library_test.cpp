// The Linux tone service through its two calls, and its worker and stream where a case needs
// to reach inside. The device cases run on whatever ALSA's default output is: the tests are
// registered with it set to a null output (tests/fixtures/null_output.conf), and
// tests/sound/with_sound_server.sh runs them against a private sound server.
#include "tone_client.h"

#include <tonebeep/tonebeep.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "time_of.h"

#include "alsa_output.h"
#include "stream_timing.h"
#include "tone_stream.h"
#include "worker_link.h"
#include "worker_protocol.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

#ifdef TONESWEEP_TESTS_EMULATED
constexpr bool kTestsEmulated = true;
#else
constexpr bool kTestsEmulated = false;
#endif

TEST(Tone, FrequenciesOutsideTheServiceRangeFailAtOnce) {
    for (const std::uint32_t frequency_hz : {0u, 36u, 32768u, 0xFFFFFFFFu}) {
        std::int32_t result = 1;
        const auto took = TimeOf([&] { result = tonebeep::Tone(frequency_hz, 1000); });
        EXPECT_EQ(result, 0) << frequency_hz << " Hz";
        EXPECT_LT(took, milliseconds{50}) << frequency_hz << " Hz";
    }
    // The failure's text is built from the range: it must read as the range's figures.
    EXPECT_STREQ(tonebeep::ToneFailureText(TONEBEEP_ERROR_FREQUENCY),
                 "the frequency is outside 37 to 32767 Hz");
}

// The output's name reaches the worker only in the forms that select an output (the rule's own
// table is its unit test); and the volume never rises above the usual level.
TEST(Settings, OutputNamesAndVolumesOutsideWhatIsTakenAreRefused) {
    const std::string longest(TONEBEEP_LONGEST_OUTPUT_NAME, 'h');
    for (const char* refused : {"hw:0\x1b[2J", "plug:'hw:0,0'", "file:/tmp/x", "\x7f"}) {
        EXPECT_FALSE(tonebeep::SetOutput(refused)) << refused;
    }
    EXPECT_FALSE(tonebeep::SetOutput((longest + "h").c_str()));
    EXPECT_TRUE(tonebeep::SetOutput(longest.c_str()));
    EXPECT_TRUE(tonebeep::SetOutput("plughw:CARD=PCH,DEV=0"));
    EXPECT_TRUE(tonebeep::SetOutput(nullptr));
    EXPECT_FALSE(tonebeep::SetVolume(101));
    EXPECT_TRUE(tonebeep::SetVolume(0));
    EXPECT_TRUE(tonebeep::SetVolume(TONEBEEP_DEFAULT_VOLUME_PERCENT));
}

// One worker plays on each output it is sent to in turn: from a running stream to another
// output, to one that names none (the tone fails and says so), and back to the default.
TEST(OutputOnDevice, EachToneGoesToTheOutputSetForIt) {
    EXPECT_EQ(tonebeep::Tone(440, 20), 1) << tonebeep::LastToneFailureMessage();
    ASSERT_TRUE(tonebeep::SetOutput("null"));
    EXPECT_EQ(tonebeep::Tone(440, 20), 1) << tonebeep::LastToneFailureMessage();
    ASSERT_TRUE(tonebeep::SetOutput("hw:99"));
    EXPECT_EQ(tonebeep::Tone(440, 20), 0);
    EXPECT_EQ(tonebeep::LastToneFailure().code, TONEBEEP_ERROR_NO_DEVICE);
    ASSERT_TRUE(tonebeep::SetOutput(nullptr));
    EXPECT_EQ(tonebeep::Tone(440, 20), 1) << tonebeep::LastToneFailureMessage();
}

// The worker trusts nothing that reaches its socket: a request naming a plugin that writes a file
// or runs a command, sent to it directly, is refused as no output, and nothing is written or run.
TEST(WorkerSocket, RefusesHostileOutputNamesSentStraightToIt) {
    char folder[] = "/tmp/tonebeep-worker-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(ends[1], tonebeep::kWorkerSocketFd);  // the copy is kept across exec
        execl(tonebeep::WorkerPath(), "tonebeep-worker", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    waitpid(child, &status, 0);  // the worker forks once more, and this one exits at once
    tonebeep::WorkerReply reply{};
    ASSERT_EQ(recv(ends[0], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    ASSERT_EQ(reply.kind, tonebeep::ReplyKind::kHello);
    for (const std::string& name :
         {"file:" + dir + "/written.raw", "file:'|touch " + dir + "/ran'",
          "tee:null,'" + dir + "/tee.raw',raw", std::string{"file:written.raw"},
          "plug:{SLAVE {type file;slave.pcm null;file '" + dir + "/nested.raw'}}"}) {
        ASSERT_LT(name.size(), tonebeep::kOutputNameSize) << name;
        tonebeep::WorkerRequest request{tonebeep::RequestKind::kTone, 440, 20,
                                        tonebeep::Placement::kAtOnce, 0,   100};
        name.copy(request.output, name.size());
        ASSERT_EQ(send(ends[0], &request, sizeof request, MSG_NOSIGNAL),
                  static_cast<ssize_t>(sizeof request));
        ASSERT_EQ(recv(ends[0], &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(reply.value, 0) << name;
        EXPECT_EQ(reply.error, tonebeep::DeviceError::kNoDevice) << name;
        EXPECT_EQ(reply.system_error, EINVAL) << name;
    }
    close(ends[0]);
    std::this_thread::sleep_for(milliseconds{100});  // a command it had started would have run
    const auto left = std::filesystem::directory_iterator(dir);
    EXPECT_EQ(left, std::filesystem::directory_iterator{}) << "the worker wrote into " << dir;
    EXPECT_FALSE(std::filesystem::exists("written.raw"));
    std::filesystem::remove_all(dir);
}

// Tones take their turns in the order they were called: a thread that keeps playing does not
// keep another from its turn.
TEST(Turns, AToneIsServedInTheOrderItWasCalled) {
    constexpr int kTones = 8;
    std::atomic<int> played{0};
    std::thread busy([&] {
        for (int i = 0; i < kTones; ++i) {
            tonebeep::Tone(440, 60);
            ++played;
        }
    });
    while (played.load() == 0) {
        std::this_thread::sleep_for(milliseconds{1});
    }
    const int before = played.load();
    tonebeep::Tone(880, 20);
    const int after = played.load();
    busy.join();
    // The tone playing when it was called, and at most the one that had asked before it.
    EXPECT_LE(after - before, 2) << "it waited for " << after - before << " tones of the other";
}

// An interruption cuts a tone at once, a pause for ever too, on other threads; a call made after
// it plays as usual.
TEST(Interrupt, CutsTheTonesAndPausesInProgress) {
    std::int32_t result = 1;
    std::int32_t code = 0;
    std::thread tone([&] {
        result = tonebeep::Tone(440, 5000);
        code = tonebeep::LastToneFailure().code;
    });
    std::thread pause([] { tonebeep::Pause(0xFFFFFFFFu); });
    std::this_thread::sleep_for(milliseconds{500});
    int in_progress = 0;
    const auto took = TimeOf([&] {
        in_progress = tonebeep::Interrupt();
        tone.join();
        pause.join();
    });
    EXPECT_EQ(in_progress, 2);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, TONEBEEP_ERROR_INTERRUPTED);
    EXPECT_LT(took, milliseconds{200});
    EXPECT_EQ(tonebeep::Interrupt(), 0);
    EXPECT_EQ(tonebeep::Tone(440, 20), 1) << tonebeep::LastToneFailureMessage();
}

void CountSignal(int) {}

TEST(Pause, SleepsTheFullTimeThoughSignalsArrive) {
    // A signal every 3 ms interrupts the sleep many times over.
    struct sigaction action {};
    action.sa_handler = CountSignal;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval every_3ms{{0, 3000}, {0, 3000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_3ms, nullptr), 0);
    const auto took = TimeOf([] { tonebeep::Pause(120); });
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(took, milliseconds{120});
    EXPECT_LT(took, milliseconds{400});
}

TEST(Pause, ZeroYieldsAndInfiniteNeverReturns) {
    EXPECT_LT(TimeOf([] { tonebeep::Pause(0); }), milliseconds{50});
    // INFINITE: still asleep in a child (where a deadline computed from it must not come round).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tonebeep::Pause(0xFFFFFFFFu);
        _exit(0);
    }
    std::this_thread::sleep_for(milliseconds{300});
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "Pause(INFINITE) returned";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

// The device cases judge each tone by what the worker reports, its end in the stream's
// schedule, which is where the tone lies in the frames written: not by how long a call took on a
// machine that may be busy or emulated.
class WorkerOnDevice : public testing::Test {
  protected:
    void SetUp() override {
        worker_ = tonebeep::WorkerProcess::Start();
        ASSERT_TRUE(worker_);
        // The first tone opens the device (slow under an emulator); the cases start after it.
        const auto asked = Clock::now();
        const auto opened = worker_->PlayTone(440, milliseconds{0}, asked, asked + kAllowance);
        ASSERT_TRUE(opened);
        last_end_ = opened->end_at;
    }

    struct Played {
        bool played;
        Clock::duration length;         // from where the tone was asked to start to its end
        Clock::duration returned_late;  // from its end to when the answer was taken
    };
    // One tone, asked for `pause` after the end of the one before, at that moment (as a program
    // that slept for the pause would), or at once when that moment has passed.
    std::optional<Played> Play(std::uint32_t frequency_hz, milliseconds duration,
                               milliseconds pause = milliseconds{0},
                               milliseconds longest_wait = kLongestWait) {
        const auto start_at = last_end_ + pause;
        std::this_thread::sleep_until(start_at);
        const auto answer = worker_->PlayTone(frequency_hz, duration, start_at,
                                              Clock::now() + duration + kAllowance, longest_wait);
        const auto answered = Clock::now();
        if (!answer) {
            return std::nullopt;
        }
        last_end_ = answer->end_at;
        return Played{answer->played, answer->end_at - start_at, answered - answer->end_at};
    }

    static constexpr milliseconds kAllowance{5000};
    static constexpr milliseconds kLongestWait = tonebeep::WorkerProcess::kLongestWait;
    // The schedule counts frames: a tone's end is its start plus its frames, rounded up to the
    // nanosecond.
    static constexpr std::chrono::microseconds kOneFrame{21};
    std::unique_ptr<tonebeep::WorkerProcess> worker_;
    Clock::time_point last_end_;
};

TEST_F(WorkerOnDevice, PlacesEachToneWhereItIsAskedAndAnswersAtItsEnd) {
    // A tone, a pause, a tone: the tone starts where the calls put it and the answer comes once the
    // schedule has reached its end, never before. Past a second of quiet the stream is closed and
    // opened again: the tone then starts once it is open, no earlier than asked.
    constexpr milliseconds kTone{200};
    for (const milliseconds pause : {milliseconds{0}, milliseconds{20}, milliseconds{300},
                                     milliseconds{900}, milliseconds{1300}}) {
        const auto played = Play(440, kTone, pause);
        ASSERT_TRUE(played) << "after " << pause.count() << " ms";
        EXPECT_TRUE(played->played) << "after " << pause.count() << " ms";
        EXPECT_GE(played->returned_late, Clock::duration::zero())
            << "after " << pause.count() << " ms";
        EXPECT_GE(played->length, kTone) << "after " << pause.count() << " ms";
        if (pause < milliseconds{1000}) {
            EXPECT_LE(played->length, kTone + kOneFrame) << "after " << pause.count() << " ms";
        }
    }
}

TEST_F(WorkerOnDevice, EveryFrequencyOfTheServiceTakesItsTonesTime) {
    // The device runs at 48 kHz: nothing above 24 kHz can be rendered. Such a tone still takes
    // its time, as on the Windows service, and is not played; the rest of the range sounds.
    struct Case {
        std::uint32_t frequency_hz;
        bool played;
    };
    for (const Case c :
         {Case{37, true}, Case{20000, true}, Case{24000, false}, Case{32767, false}}) {
        const auto played = Play(c.frequency_hz, milliseconds{200});
        ASSERT_TRUE(played) << c.frequency_hz << " Hz";
        EXPECT_EQ(played->played, c.played) << c.frequency_hz << " Hz";
        EXPECT_GE(played->length, milliseconds{200}) << c.frequency_hz << " Hz";
        EXPECT_LE(played->length, milliseconds{200} + kOneFrame) << c.frequency_hz << " Hz";
        EXPECT_GE(played->returned_late, Clock::duration::zero()) << c.frequency_hz << " Hz";
    }
}

TEST_F(WorkerOnDevice, ZeroLengthToneTakesNoTime) {
    const auto played = Play(440, milliseconds{0});
    ASSERT_TRUE(played);
    EXPECT_TRUE(played->played);
    EXPECT_LE(played->length, kOneFrame);
}

// A tone many times longer than the longest single wait for its answer still plays to its end,
// and the longest tone the calls can ask for is taken and played, not failed or cut at once.
TEST_F(WorkerOnDevice, WaitsForTonesLongerThanItsLongestWait) {
    constexpr milliseconds kTone{1500};
    const auto played = Play(440, kTone, milliseconds{0}, milliseconds{50});
    ASSERT_TRUE(played);
    EXPECT_TRUE(played->played);
    EXPECT_GE(played->length, kTone);
    EXPECT_LE(played->length, kTone + kOneFrame);
    EXPECT_GE(played->returned_late, Clock::duration::zero());
}

TEST(LongToneOnDevice, PlaysUntilItsDeadline) {
    auto worker = tonebeep::WorkerProcess::Start();
    ASSERT_TRUE(worker);
    const auto asked = Clock::now();
    const auto answer = worker->PlayTone(440, milliseconds{0xFFFFFFFFu}, asked,
                                         asked + milliseconds{1000}, milliseconds{100});
    // Still playing when the caller gave up: the worker is ended, not answered early.
    EXPECT_FALSE(answer);
    EXPECT_GE(Clock::now() - asked, milliseconds{1000});
}

// A device with little room: the stream's latency is what the buffer allows, and between tones
// the queue is topped up, as the stream asks, before the device runs out, however small: the
// stream counts no underrun. A stream left unfed for longer than it holds is the control: it
// must then count one. (On the null output only: a sound server grants small buffers too, but
// keeps a latency of its own beyond them, which the stream's schedule does not know of. And not
// under an emulator, whose wake-ups take longer than the 13 ms the smallest buffer leaves.)
//
// The claim holds for a feeder that comes when asked. A wake-up later than the queue lasts (17 ms
// with the 100 ms buffer; a shared machine gave one in about forty runs) leaves the device dry
// through no fault of the stream, so such an attempt is not judged and the case runs again; one
// on time must be had.
TEST(StreamOnDevice, SmallBuffersNeverRunDryBetweenTones) {
    if (kTestsEmulated) {
        GTEST_SKIP() << "emulated: wake-ups slower than a small device's margin";
    }
    using std::chrono::microseconds;
    struct Case {
        microseconds buffer;
        microseconds period;
    };
    constexpr int kAttempts = 3;
    for (const Case c : {Case{microseconds{1'000'000}, microseconds{100'000}},
                         Case{microseconds{200'000}, microseconds{100'000}},
                         Case{microseconds{100'000}, microseconds{50'000}},
                         Case{microseconds{60'000}, microseconds{20'000}}}) {
        const auto label = testing::Message() << c.buffer.count() << " us buffer";
        bool judged = false;
        for (int attempt = 0; attempt < kAttempts && !judged; ++attempt) {
            int error = 0;
            auto stream = tonebeep::ToneStream::On(tonebeep::AlsaOutput::Open(
                tonebeep::AlsaOutput::kDefaultDevice, c.buffer, c.period, error));
            ASSERT_TRUE(stream) << label;
            // What is queued once a feed falls due; feed_interval() rounds up to a millisecond.
            const auto margin = stream->latency() * tonebeep::kFloorTwelfths / 12 - milliseconds{1};
            bool fed_on_time = true;
            auto end_at = Clock::now();
            for (int tone = 0; tone < 3; ++tone) {
                ASSERT_EQ(stream->PlayTone(440, milliseconds{50}, Clock::now(), end_at),
                          tonebeep::ToneResult::kPlayed)
                    << label;
                const auto until = Clock::now() + milliseconds{300};
                while (Clock::now() < until) {
                    const auto due = Clock::now() + stream->feed_interval();
                    std::this_thread::sleep_until(due);
                    fed_on_time = fed_on_time && Clock::now() < due + margin;
                    ASSERT_TRUE(stream->KeepFed()) << label;
                }
            }
            if (!fed_on_time) {
                continue;
            }
            judged = true;
            EXPECT_EQ(stream->underruns(), 0) << label;

            std::this_thread::sleep_for(milliseconds{600});
            stream->KeepFed();
            EXPECT_GE(stream->underruns(), 1) << label;
        }
        EXPECT_TRUE(judged) << label << ": no attempt of " << kAttempts << " was fed when it asked";
    }
}

}  // namespace
