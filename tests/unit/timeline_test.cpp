// The program's timeline with made-up times: which time between two calls counts as a pause the
// program made, and where the next tone is placed.
#include "timeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using tonebeep::ThreadUsage;
using tonebeep::Timeline;
using Time = Timeline::Clock::time_point;

// A moment, as microseconds from an arbitrary start.
Time At(double ms) {
    return Time{} + std::chrono::hours{1} + microseconds{static_cast<long long>(ms * 1000)};
}

// A thread's usage: processor time, how often it gave up the processor by its own choice and
// how often it was made to.
ThreadUsage Used(double processor_ms, long yielded, long preempted) {
    return ThreadUsage{microseconds{static_cast<long long>(processor_ms * 1000)}, yielded,
                       preempted};
}

// One thing the program did, in order.
struct Step {
    enum Kind { kToneEnds, kToneFails, kEnters, kReturns, kPauses } kind;
    double ms;  // when (kPauses: how long was asked)
    int thread = 0;
    std::optional<ThreadUsage> usage = std::nullopt;
};

struct Case {
    std::string name;
    std::vector<Step> steps;  // the last: the next tone's call entering, where there is a timeline
    double called_ms;         // when the next tone is asked for
    std::optional<double> expected_ms;  // where it starts; none: at once, with no timeline
};

std::thread::id ThreadId(int which) {
    // Two distinct ids: this thread's and a default one (no thread).
    return which == 0 ? std::this_thread::get_id() : std::thread::id{};
}

class TimelineTest : public ::testing::TestWithParam<Case> {};

TEST_P(TimelineTest, PlacesTheNextTone) {
    const Case& c = GetParam();
    Timeline timeline;
    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::kToneEnds:
                timeline.ToneEnded(At(step.ms));
                break;
            case Step::kToneFails:
                timeline.ToneEnded(std::nullopt);
                break;
            case Step::kEnters:
                timeline.Entered(At(step.ms), ThreadId(step.thread), step.usage);
                break;
            case Step::kReturns:
                timeline.Returned(At(step.ms), ThreadId(step.thread), step.usage);
                break;
            case Step::kPauses:
                timeline.Paused(microseconds{static_cast<long long>(step.ms * 1000)});
                break;
        }
    }
    const auto start = timeline.ToneStart(At(c.called_ms));
    ASSERT_EQ(start.has_value(), c.expected_ms.has_value());
    if (start) {
        EXPECT_EQ(*start, At(*c.expected_ms));
    }
}

// Each case: a tone ends at 100 ms in the schedule and its call returns then, unless it says
// otherwise; then what the program does; then the next call enters.
const Step kFirstEnds{Step::kToneEnds, 100};
const Step kFirstReturns{Step::kReturns, 100, 0, Used(5, 10, 2)};

INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineTest,
    ::testing::Values(
        // A pause asked of Pause counts as asked, however long it took (here 3 ms longer), and
        // the next call, made at once, is placed at the tone's end plus the pause.
        Case{"pause_by_pause",
             {kFirstEnds,
              kFirstReturns,
              {Step::kEnters, 100.1, 0, std::nullopt},
              {Step::kPauses, 150},
              {Step::kReturns, 253, 0, Used(5, 11, 2)},
              {Step::kEnters, 253.1, 0, std::nullopt}},
             253.1,
             250},
        // A pause by other means (the thread slept: it gave up the processor) counts as it was.
        Case{"pause_by_another_sleep",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 250, 0, Used(5.1, 11, 2)}},
             250,
             250},
        // Work between the calls counts too: the thread used the processor all the time.
        Case{"pause_by_work",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 220, 0, Used(125, 10, 2)}},
             220,
             220},
        // Work, then a pause: both count.
        Case{"work_then_pause",
             {kFirstEnds,
              kFirstReturns,
              {Step::kEnters, 220, 0, Used(125, 10, 2)},
              {Step::kPauses, 50},
              {Step::kReturns, 271, 0, Used(125, 11, 2)},
              {Step::kEnters, 271.2, 0, std::nullopt}},
             271.2,
             270},
        // A stall inside the tone's own call (it returned 150 ms late) is not the program's: the
        // next tone keeps its place at the end of the last.
        Case{"stall_inside_a_call",
             {kFirstEnds,
              {Step::kReturns, 250, 0, Used(5, 10, 2)},
              {Step::kEnters, 250.1, 0, std::nullopt}},
             250.1,
             100},
        // A busy machine kept the program from a processor between two calls made back to back:
        // it was preempted, never slept, and used no more than the calls' own cost.
        Case{"kept_from_the_processor",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 130, 0, Used(5.2, 10, 3)}},
             130,
             100},
        // A virtual machine's host stopped the guest between two calls: the thread was never
        // switched out, and the kernel charged it the time as its own work.
        Case{"stopped_with_its_machine",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 104, 0, Used(9, 10, 2)}},
             104,
             100},
        // Preempted, and worked for a few milliseconds besides: a moment's work is no pause.
        Case{"a_moment_of_work_and_preempted",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 140, 0, Used(14, 10, 5)}},
             140,
             100},
        // Work from 10 ms on is a pause, all of its time counted.
        Case{"work_just_long_enough",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 112, 0, Used(15, 10, 3)}},
             112,
             112},
        // The same time on another thread than the one that returned: a pause of the program.
        Case{"another_thread",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 130, 1, Used(5.2, 10, 3)}},
             130,
             130},
        // Less than half a millisecond between the calls is their own cost.
        Case{"back_to_back",
             {kFirstEnds, kFirstReturns, {Step::kEnters, 100.4, 0, std::nullopt}},
             100.4,
             100},
        // Due 200 ms before the call: still placed there.
        Case{"late_within_the_catch_up",
             {kFirstEnds,
              {Step::kReturns, 299.8, 0, Used(5, 10, 2)},
              {Step::kEnters, 300, 0, std::nullopt}},
             300,
             100},
        // Due more than 200 ms before the call: placed as the call comes.
        Case{"late_beyond_the_catch_up",
             {kFirstEnds,
              {Step::kReturns, 300.5, 0, Used(5, 10, 2)},
              {Step::kEnters, 300.6, 0, std::nullopt}},
             300.6,
             300.6},
        // Called before it is due (a pause that came back early): at once.
        Case{"early",
             {kFirstEnds,
              kFirstReturns,
              {Step::kEnters, 100.1, 0, std::nullopt},
              {Step::kPauses, 150},
              {Step::kReturns, 200, 0, Used(5, 11, 2)},
              {Step::kEnters, 200.1, 0, std::nullopt}},
             200.1,
             200.1},
        // The program's first tone, and the first after one that failed: no timeline.
        Case{"first_tone", {}, 10, std::nullopt},
        Case{"after_a_failed_tone",
             {kFirstEnds,
              kFirstReturns,
              {Step::kToneFails, 0},
              {Step::kEnters, 400, 0, std::nullopt}},
             400,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
