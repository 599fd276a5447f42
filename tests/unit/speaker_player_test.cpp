// The PC speaker's player on a pipe that stands in for the device: what it writes, and when, on
// the monotonic clock; and the speaker found by what sysfs says of the input devices.
#include "speaker_player.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pc_speaker.h"
#include "sleep_until.h"
#include "unique_fd.h"

namespace {

using std::chrono::milliseconds;
using Clock = tonebeep::TonePlayer::Clock;

// What the player wrote to the device: each event's value, and when it came.
struct Written {
    std::int32_t hz;
    Clock::time_point at;
};

// A player on a pipe, and the pipe's other end, read as the events come.
class SpeakerPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        device_.reset(ends[0]);
        player_ = tonebeep::SpeakerPlayer::On(tonebeep::UniqueFd(ends[1]));
        ASSERT_NE(player_, nullptr);
        reader_ = std::thread([this] {
            input_event event{};
            while (::read(device_.get(), &event, sizeof event) == sizeof event) {
                ASSERT_EQ(event.type, EV_SND);
                ASSERT_EQ(event.code, SND_TONE);
                written_.push_back({event.value, Clock::now()});
            }
        });
    }
    // Everything written, once the player has closed the device.
    std::vector<Written> Close() {
        player_.reset();
        reader_.join();
        return written_;
    }

    tonebeep::UniqueFd device_;
    std::unique_ptr<tonebeep::SpeakerPlayer> player_;
    std::thread reader_;
    std::vector<Written> written_;
};

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Never early on the monotonic clock; late only by a wake-up of this test machine (the card
// tests measure the speaker itself against a control).
constexpr double kWakeUpMs = 20.0;
const double kLeadMs = std::chrono::duration<double, std::milli>(tonebeep::kSpeakerLead).count();

TEST_F(SpeakerPlayerTest, ATonesSoundsTheLeadAfterItsPlaceAndItsCallEndsAtItsEnd) {
    const auto place = Clock::now() + milliseconds{30};
    Clock::time_point end_at{};
    ASSERT_EQ(player_->PlayTone(1000, milliseconds{50}, place, end_at, -1, 100),
              tonebeep::ToneResult::kPlayed);
    const auto returned = Clock::now();
    EXPECT_EQ(end_at, place + milliseconds{50});
    EXPECT_GE(returned, end_at);
    player_->Finish();
    const auto written = Close();
    // Off when opened (a worker before may have died in a tone), on, off at the end, and off
    // when closed.
    ASSERT_EQ(written.size(), 4U);
    EXPECT_EQ(written[0].hz, 0);
    EXPECT_EQ(written[1].hz, 1000);
    EXPECT_EQ(written[2].hz, 0);
    EXPECT_EQ(written[3].hz, 0);
    EXPECT_GE(MsBetween(place, written[1].at), kLeadMs);
    EXPECT_LT(MsBetween(place, written[1].at), kLeadMs + kWakeUpMs);
    EXPECT_LT(returned, written[2].at) << "the call ends the lead before the sound";
    EXPECT_GE(MsBetween(place, written[2].at), kLeadMs + 50.0);
    EXPECT_LT(MsBetween(place, written[2].at), kLeadMs + 50.0 + kWakeUpMs);
}

TEST_F(SpeakerPlayerTest, TonesBackToBackChangePitchWithNoGapAndLateOnesAreCutNotMoved) {
    const auto place = Clock::now() + milliseconds{10};
    Clock::time_point end_at{};
    ASSERT_EQ(player_->PlayTone(1000, milliseconds{40}, place, end_at, -1, 100),
              tonebeep::ToneResult::kPlayed);
    const auto second = end_at;
    ASSERT_EQ(player_->PlayTone(32767, milliseconds{40}, second, end_at, -1, 100),
              tonebeep::ToneResult::kPlayed);
    // Asked for 30 ms after its place, more than the lead: it sounds at once and ends where it
    // would have ended.
    const auto third = end_at + milliseconds{10};
    tonebeep::SleepUntil(third + milliseconds{30});
    ASSERT_EQ(player_->PlayTone(440, milliseconds{50}, third, end_at, -1, 100),
              tonebeep::ToneResult::kPlayed);
    EXPECT_EQ(end_at, third + milliseconds{50});
    player_->Finish();
    const auto written = Close();
    ASSERT_EQ(written.size(), 7U);
    EXPECT_EQ(written[1].hz, 1000);
    EXPECT_EQ(written[2].hz, 32766) << "the driver silences 32767; 32766 has its divisor";
    EXPECT_EQ(written[3].hz, 0);
    EXPECT_EQ(written[4].hz, 440);
    EXPECT_EQ(written[5].hz, 0);
    EXPECT_GE(MsBetween(second, written[2].at), kLeadMs);
    EXPECT_LT(MsBetween(second, written[2].at), kLeadMs + kWakeUpMs);
    EXPECT_GE(MsBetween(third, written[4].at), 30.0);
    EXPECT_GE(MsBetween(third, written[5].at), kLeadMs + 50.0);
    EXPECT_LT(MsBetween(third, written[5].at), kLeadMs + 50.0 + kWakeUpMs);
}

TEST_F(SpeakerPlayerTest, ASilentToneTakesItsTimeWithoutSounding) {
    Clock::time_point end_at{};
    const auto asked = Clock::now();
    ASSERT_EQ(player_->PlayTone(440, milliseconds{40}, std::nullopt, end_at, -1, 0),
              tonebeep::ToneResult::kPlayed);
    EXPECT_GE(MsBetween(asked, Clock::now()), 40.0);
    for (const Written& event : Close()) {
        EXPECT_EQ(event.hz, 0);
    }
}

TEST_F(SpeakerPlayerTest, AHangUpTurnsTheSpeakerOffAtOnce) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    tonebeep::UniqueFd ours(ends[0]);
    tonebeep::UniqueFd program(ends[1]);
    std::thread hang_up([&program] {
        std::this_thread::sleep_for(milliseconds{30});
        program.reset();
    });
    Clock::time_point end_at{};
    const auto asked = Clock::now();
    EXPECT_EQ(player_->PlayTone(440, milliseconds{5000}, std::nullopt, end_at, ours.get(), 100),
              tonebeep::ToneResult::kAbandoned);
    hang_up.join();
    EXPECT_LT(MsBetween(asked, Clock::now()), 500.0);
    const auto written = Close();
    ASSERT_GE(written.size(), 3U);
    EXPECT_EQ(written[1].hz, 440);
    EXPECT_EQ(written[2].hz, 0);
    EXPECT_GE(MsBetween(asked, written[2].at), 30.0);
    EXPECT_LT(MsBetween(asked, written[2].at), 30.0 + 20.0);
}

TEST(SpeakerPitch, IsTheTimersClockOverAWholeDivisor) {
    EXPECT_NEAR(tonebeep::SpeakerPitchHz(1000), 1193182.0 / 1193, 1e-9);
    EXPECT_NEAR(tonebeep::SpeakerPitchHz(37), 1193182.0 / 32248, 1e-9);
    EXPECT_NEAR(tonebeep::SpeakerPitchHz(32767), 1193182.0 / 36, 1e-9);
}

// A made-up /sys/class/input: each eventN with what its device's snd capabilities say.
class FoundSpeaker : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ =
            std::filesystem::temp_directory_path() / ("speaker_test." + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void Device(const std::string& name, const char* snd) {
        const auto capabilities = root_ / name / "device" / "capabilities";
        std::filesystem::create_directories(capabilities);
        if (snd != nullptr) {
            std::ofstream(capabilities / "snd") << snd << "\n";
        }
    }
    std::string Found() {
        char path[tonebeep::kSpeakerPathSize]{};
        return tonebeep::FindSpeaker(path, root_.c_str()) ? path : "";
    }

    std::filesystem::path root_;
};

TEST_F(FoundSpeaker, IsTheLowestEventDeviceThatTakesTones) {
    EXPECT_EQ(Found(), "") << "no folder";
    Device("mouse0", "6");  // not an event device
    Device("event1", "0");  // keys, no sounds
    Device("event2", nullptr);
    Device("event9", "2");  // SND_BELL only
    EXPECT_EQ(Found(), "");
    Device("event12", "6");  // SND_BELL and SND_TONE
    EXPECT_EQ(Found(), "/dev/input/event12");
    Device("event4", "4");  // SND_TONE
    EXPECT_EQ(Found(), "/dev/input/event4");
    Device("event3x", "4");
    EXPECT_EQ(Found(), "/dev/input/event4");
}

TEST(OpenedSpeaker, IsAnInputDeviceThatTakesTones) {
    int error = 0;
    EXPECT_FALSE(tonebeep::OpenSpeaker("/dev/null", error));
    EXPECT_EQ(error, -ENOTTY) << "a device outside /dev/input";
    EXPECT_FALSE(tonebeep::OpenSpeaker("/dev/input/event999", error));
    EXPECT_EQ(error, -ENOENT);
}

}  // namespace
