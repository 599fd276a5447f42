// The device-lag rule with made-up readings: which readings count, where the lag settles, and
// that the schedule follows a device whose lag strays beyond the dead band, in the right
// direction and by what lies beyond the band only.
#include "device_lag.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using tonebeep::DeviceLag;

constexpr std::int64_t kBand = 2880;  // the dead band at 48000 Hz
constexpr auto kSettled = DeviceLag::kSettleAfter + seconds{1};

// A lag that has settled at `settled_frames`.
DeviceLag SettledAt(double settled_frames) {
    DeviceLag lag;
    for (int i = 0; i < DeviceLag::kSettleReadings; ++i) {
        EXPECT_EQ(lag.Read(settled_frames, kSettled, kBand), 0);
    }
    return lag;
}

TEST(DeviceLag, ReadingsWhileTheDeviceStartsOnlySayWhereItIsNow) {
    DeviceLag lag;
    // However wild, an early reading moves nothing, and is no part of where the lag settles.
    EXPECT_EQ(lag.Read(100'000, seconds{1}, kBand), 0);
    EXPECT_EQ(lag.heard_after_frames(), 100'000);
    for (int i = 0; i < DeviceLag::kSettleReadings; ++i) {
        EXPECT_EQ(lag.Read(1000, kSettled, kBand), 0);
    }
    EXPECT_EQ(lag.heard_after_frames(), 1000);
    // Settled at 1000: a lag within the band of it moves nothing, for as long as it lasts.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(lag.Read(1000 + kBand - 1, kSettled, kBand), 0);
    }
}

TEST(DeviceLag, TheScheduleFollowsALagBeyondTheBandByWhatLiesBeyond) {
    struct Case {
        const char* name;
        double reading;  // the device's, from the settled lag of 1000 frames on
        int sign;  // of the shifts: + for a lag that grew (a slow device), - for one that shrank
    };
    for (const Case& c : {Case{"slow device", 1000.0 + 4 * kBand, +1},
                          Case{"fast device", 1000.0 - 4 * kBand, -1}}) {
        DeviceLag lag = SettledAt(1000);
        std::int64_t shifted = 0;
        for (int i = 0; i < 2000; ++i) {
            // A reading is the device's delay less the schedule's distance ahead, which every
            // shift of the schedule takes from the next reading.
            const auto shift = lag.Read(c.reading - static_cast<double>(shifted), kSettled, kBand);
            EXPECT_GE(shift * c.sign, 0) << c.name << ": a shift against the lag's way";
            shifted += shift;
        }
        // Followed to the edge of the band and no further: the schedule holds the lag at the
        // band's edge from where it settled.
        EXPECT_NEAR(static_cast<double>(shifted), c.reading - 1000 - c.sign * kBand, 2) << c.name;
    }
}

TEST(DeviceLag, ARestartLearnsWhereTheLagSettlesAfresh) {
    DeviceLag lag = SettledAt(1000);
    lag.Restart();
    for (int i = 0; i < DeviceLag::kSettleReadings; ++i) {
        EXPECT_EQ(lag.Read(1000 + 10 * kBand, kSettled, kBand), 0);
    }
    // The new level is the settled one: holding it moves nothing.
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(lag.Read(1000 + 10 * kBand, kSettled, kBand), 0);
    }
}

TEST(DeviceLag, HeardAfterIsTheLargerOfTheSmoothedLagAndTheLatest) {
    DeviceLag lag = SettledAt(3000);
    lag.Note(500);
    EXPECT_EQ(lag.heard_after_frames(), 3000);
    lag.Note(9000);
    EXPECT_EQ(lag.heard_after_frames(), 9000);
}

}  // namespace
