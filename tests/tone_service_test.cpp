// The Linux tone service through its two calls. The device cases need a sound server and are
// skipped without one; tests/sound/with_sound_server.sh runs them against a private server.
#include "tone_service/tone_service.h"

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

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

class BeepOnDevice : public testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs a sound server (run through tests/sound/with_sound_server.sh)";
        }
    }
};

TEST_F(BeepOnDevice, ReturnsOnceTheToneHasPlayed) {
    Beep(440, 10);  // the first tone also opens the device
    std::int32_t result = 0;
    const auto took = TimeOf([&] { result = Beep(440, 300); });
    EXPECT_NE(result, 0);
    // Played in real time; the last few tens of milliseconds may still be on their way.
    EXPECT_GE(took, milliseconds{200});
    EXPECT_LT(took, milliseconds{1000});
}

TEST_F(BeepOnDevice, FrequencyAboveWhatTheDeviceCarriesFails) {
    // The device runs at 48 kHz: nothing above 24 kHz can be rendered.
    EXPECT_EQ(Beep(30000, 100), 0);
    EXPECT_NE(Beep(20000, 20), 0);
}

TEST_F(BeepOnDevice, ZeroLengthToneSucceedsAtOnce) {
    std::int32_t result = 0;
    const auto took = TimeOf([&] { result = Beep(440, 0); });
    EXPECT_NE(result, 0);
    EXPECT_LT(took, milliseconds{200});
}

}  // namespace
