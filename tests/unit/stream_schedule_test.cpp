// The stream's schedule with made-up times: the clock against the frame count, the latency's
// bounds, the first tone's policy and the top-ups between tones.
#include "stream_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tonebeep::StreamSchedule;
using Time = StreamSchedule::Clock::time_point;

const Time kNow = Time{} + std::chrono::hours{2};
constexpr std::int64_t kBuffer = 48000;  // a second at 48 kHz
constexpr std::int64_t kRoom = kBuffer - 4800;

std::int64_t Frames(milliseconds ms, std::int64_t rate = 48000) {
    return ms.count() * rate / 1000;
}

// Frame n is due n / rate after the tie, and the time of a frame is the first nanosecond at which
// the schedule has reached it, at rates whose frames last no whole number of nanoseconds too.
// (The schedule serves times from its tie on.)
TEST(StreamSchedule, ClockAndFramesAgreeToTheFrame) {
    for (const std::uint32_t rate : {48000U, 44100U, 8000U}) {
        StreamSchedule schedule(rate, kRoom, milliseconds{360});
        schedule.Tie(kNow, 1000);
        EXPECT_EQ(schedule.TimeOf(1000), kNow);
        EXPECT_EQ(schedule.FrameAt(kNow), 1000);
        for (const std::int64_t frame :
             {1001LL, 1000LL + rate - 1, 1000LL + rate, 1000LL + 3600LL * rate + 7}) {
            const Time at = schedule.TimeOf(frame);
            EXPECT_EQ(schedule.FrameAt(at), frame) << rate << " Hz, frame " << frame;
            EXPECT_EQ(schedule.FrameAt(at - nanoseconds{1}), frame - 1)
                << rate << " Hz, frame " << frame;
        }
        EXPECT_EQ(schedule.FrameAt(kNow + std::chrono::seconds{10}), 1000 + 10LL * rate);
    }
}

// The latency is the lead asked for, within the shortest lead and the usual latency, and within
// what the device has room for.
TEST(StreamSchedule, LatencyKeepsToItsBounds) {
    struct Case {
        milliseconds lead;
        std::int64_t room;
        milliseconds latency;
    };
    for (const Case& c : {Case{milliseconds{100}, kRoom, milliseconds{200}},
                          Case{milliseconds{300}, kRoom, milliseconds{300}},
                          Case{milliseconds{500}, kRoom, milliseconds{360}},
                          Case{milliseconds{360}, Frames(milliseconds{250}), milliseconds{250}}}) {
        const StreamSchedule schedule(48000, c.room, c.lead);
        EXPECT_EQ(schedule.latency(), c.latency) << "lead " << c.lead.count() << " ms";
    }
}

// A stream that starts with a tone plays it at once after the start's silence: the silence's
// first frame is heard now, the latency is the silence and the tone within bounds, and a tone
// too short for the shortest lead comes after the difference, so that it ends where the schedule
// stands now.
struct FirstTone {
    std::string name;
    milliseconds tone;
    milliseconds latency;
    milliseconds silence;
};

class FirstToneTest : public ::testing::TestWithParam<FirstTone> {};

TEST_P(FirstToneTest, IsHeardAtOnce) {
    const FirstTone& c = GetParam();
    StreamSchedule schedule(48000, kRoom, milliseconds{360});
    const std::int64_t written = 4800;  // what an earlier stream's device may count
    const std::int64_t silence = schedule.StartWithTone(kNow, written, Frames(c.tone));
    EXPECT_EQ(silence, Frames(c.silence));
    EXPECT_EQ(schedule.latency(), c.latency);
    // The frame written next is heard now: the schedule stands the latency beyond it.
    EXPECT_EQ(schedule.FrameAt(kNow), written + Frames(c.latency));
    // The tone's end is reached by the schedule its silence and length less the latency from
    // now (a short tone's now).
    const Time end = schedule.TimeOf(written + silence + Frames(c.tone));
    EXPECT_EQ(end, kNow + std::max(c.silence + c.tone - c.latency, milliseconds{0}));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FirstToneTest,
    ::testing::Values(FirstTone{"long", milliseconds{500}, milliseconds{360}, milliseconds{20}},
                      FirstTone{"within", milliseconds{300}, milliseconds{320}, milliseconds{20}},
                      FirstTone{"shortest", milliseconds{180}, milliseconds{200}, milliseconds{20}},
                      FirstTone{"short", milliseconds{100}, milliseconds{200}, milliseconds{100}},
                      FirstTone{"none", milliseconds{0}, milliseconds{200}, milliseconds{200}}),
    [](const ::testing::TestParamInfo<FirstTone>& info) { return info.param.name; });

// Between tones the queue is topped up once it falls to a third of the latency ahead of the
// listener, to five twelfths of it only: the rest up to the schedule stays free.
TEST(StreamSchedule, TopsUpShortOfTheSchedule) {
    StreamSchedule schedule(48000, kRoom, milliseconds{360});
    const std::int64_t latency = schedule.latency_frames();
    std::int64_t written = latency;  // primed with the latency's silence
    schedule.Tie(kNow, written);
    EXPECT_LE(schedule.TopUp(kNow, written), 0) << "nothing is due at once";
    const Time due = schedule.TopUpDue(written);
    EXPECT_EQ(due, kNow + microseconds{360'000 * 8 / 12});
    const std::int64_t top_up = schedule.TopUp(due, written);
    EXPECT_EQ(top_up, latency * (5 - 4) / 12);
    written += top_up;
    // What is queued ahead of the listener, and what stays free up to the schedule.
    const std::int64_t heard = schedule.FrameAt(due) - latency;
    EXPECT_EQ(written - heard, latency * 5 / 12);
    EXPECT_EQ(schedule.FrameAt(due) - written, latency * 7 / 12);
    EXPECT_GT(schedule.TopUpDue(written), due);
}

// No frame goes further ahead of the listener than the buffer, and a schedule that has passed
// all that was written has run dry.
TEST(StreamSchedule, RoomInTimeAndRunningDry) {
    StreamSchedule schedule(48000, kRoom, milliseconds{360});
    const std::int64_t latency = schedule.latency_frames();
    schedule.Tie(kNow, latency);
    EXPECT_EQ(schedule.RoomInTime(kNow, latency, kBuffer), kBuffer - latency);
    EXPECT_EQ(schedule.RoomInTime(kNow + std::chrono::seconds{1}, latency + kBuffer, kBuffer),
              -latency + 48000);
    const Time drained = schedule.TimeOf(2 * latency);
    EXPECT_FALSE(schedule.RanDry(drained, latency));
    EXPECT_TRUE(schedule.RanDry(schedule.TimeOf(2 * latency + 1), latency));
}

}  // namespace
