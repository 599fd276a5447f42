// The calls that play sounds, on ALSA's default output as the library's other cases: what each
// refuses and why, to the end or asynchronously, and what stops a sound (another thread's stop,
// another sound, an interruption).
#include "sound_client.h"

#include <tonebeep/tonebeep.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_wav.h"
#include "time_of.h"

#include "tone_client.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A 16-bit mono WAV of a 1000 Hz sine, `seconds` long at 48 kHz, as bytes.
std::vector<char> SineWav(double seconds) {
    // At this rate 0.3 s gives 14400 samples, which last exactly 300 ms; the cast drops any
    // fraction of a sample.
    constexpr std::uint32_t kRate = 48000;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // One period is 48 samples (48000 / 1000), so sample 12 is the first peak, 8000. That is
        // well inside the 16-bit range, so the cast cannot overflow.
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    }
    return PcmWav(samples, kRate);
}

// Gives each case a folder of its own for sound files. The process id in its name keeps test
// processes running at once apart; cases in one process use the same path in turn, as each removes
// it when done.
class SoundCalls : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::path{testing::TempDir()} / ("sound-calls-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // A case may end with an asynchronous sound still playing, so it is stopped before its
        // file goes and before the next case starts.
        tonebeep::StopSound();
        fs::remove_all(folder_);
    }

    std::string Write(const std::string& name, const std::vector<char>& bytes) const {
        const auto path = folder_ / name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is handed to a player.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
        return path.string();
    }

    fs::path folder_;
};

TEST_F(SoundCalls, RefuseWhatIsNoSoundOrNoCallAndSayWhy) {
    const auto tone = SineWav(0.1);
    auto cut = tone;
    cut.resize(cut.size() / 2);  // its header promises twice what it holds
    const std::string text = Write("text.wav", {'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string truncated = Write("cut.wav", cut);
    const std::string fine = Write("tone.wav", tone);
    const std::string fifo = (folder_ / "fifo.wav").string();
    // Nobody ever writes to this FIFO, so a plain blocking open for reading would wait for ever.
    // The time limit in the loop below is what catches that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (folder_ / "missing.wav").string();
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t code;
        // An empty string is found in any message, so those cases check the code alone.
        std::string message;  // what the message says, in part
    };
    // The calls are stored here and run in the loop, capturing the paths by reference. The two
    // flag cases use the good file, so that only the flags can be the reason for refusal.
    const Case cases[] = {
        {"no path", [] { return tonebeep::PlayFile(nullptr, 0); }, TONEBEEP_ERROR_ARGUMENT, ""},
        {"loop to its end", [&] { return tonebeep::PlayFile(fine.c_str(), TONEBEEP_SOUND_LOOP); },
         TONEBEEP_ERROR_ARGUMENT, ""},
        {"unknown flag", [&] { return tonebeep::PlayFile(fine.c_str(), 8); },
         TONEBEEP_ERROR_ARGUMENT, ""},
        {"missing", [&] { return tonebeep::PlayFile(missing.c_str(), 0); }, TONEBEEP_ERROR_NO_FILE,
         "cannot open " + missing + " (No such file or directory)"},
        {"directory", [&] { return tonebeep::PlayFile(folder_.c_str(), 0); },
         TONEBEEP_ERROR_NOT_SOUND, folder_.string() + " is not a sound file that plays"},
        {"fifo", [&] { return tonebeep::PlayFile(fifo.c_str(), 0); }, TONEBEEP_ERROR_NOT_SOUND, ""},
        {"text", [&] { return tonebeep::PlayFile(text.c_str(), 0); }, TONEBEEP_ERROR_NOT_SOUND,
         "(no sound file of a format that plays)"},
        {"truncated", [&] { return tonebeep::PlayFile(truncated.c_str(), 0); },
         TONEBEEP_ERROR_NOT_SOUND, "(it is cut short)"},
        {"no bytes", [] { return tonebeep::PlayMemory(nullptr, 0, 0); }, TONEBEEP_ERROR_ARGUMENT,
         ""},
        {"empty bytes", [] { return tonebeep::PlayMemory("", 0, 0); }, TONEBEEP_ERROR_NOT_SOUND,
         "the bytes are not a sound file that plays"},
        {"event as a path", [] { return tonebeep::PlayEvent("../bell", 0); },
         TONEBEEP_ERROR_ARGUMENT, ""},
        {"event no theme has", [] { return tonebeep::PlayEvent("no-such-event-here", 0); },
         TONEBEEP_ERROR_NO_SOUND, "the sound theme has no sound for \"no-such-event-here\""},
    };
    for (const Case& c : cases) {
        // Starts as 1 so that the 0 expected below has to come from the call.
        std::int32_t result = 1;
        // Refused before anything plays: a FIFO never holds the call.
        EXPECT_LT(TimeOf([&] { result = c.call(); }), milliseconds{500}) << c.name;
        EXPECT_EQ(result, 0) << c.name;
        // Read right after the call and before the next case, so that the failure is this call's
        // own.
        EXPECT_EQ(tonebeep::LastToneFailure().code, c.code) << c.name;
        EXPECT_NE(std::string{tonebeep::LastToneFailureMessage()}.find(c.message),
                  std::string::npos)
            << c.name << ": " << tonebeep::LastToneFailureMessage();
    }
}

TEST_F(SoundCalls, PlayToTheirEndOrReturnAsTheyStart) {
    const std::string file = Write("tone.wav", SineWav(0.3));
    std::int32_t result = 0;
    // TimeOf drops fractions of a millisecond, so a return even slightly before 300 ms counts as
    // 299 and fails.
    EXPECT_GE(TimeOf([&] { result = tonebeep::PlayFile(file.c_str(), 0); }), milliseconds{300});
    EXPECT_EQ(result, 1) << tonebeep::LastToneFailureMessage();
    const auto bytes = SineWav(0.3);
    EXPECT_GE(TimeOf([&] { result = tonebeep::PlayMemory(bytes.data(), bytes.size(), 0); }),
              milliseconds{300});
    EXPECT_EQ(result, 1) << tonebeep::LastToneFailureMessage();
    // The limit is shorter than the 300 ms sound, so a call that waited for its end would fail
    // here. The sound is left playing for TearDown to stop.
    EXPECT_LT(TimeOf([&] { result = tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_ASYNC); }),
              milliseconds{200});
    EXPECT_EQ(result, 1) << tonebeep::LastToneFailureMessage();
}

// A sound played to its end holds its call; a stop from another thread, another sound, or an
// interruption ends it at once, and NOSTOP is refused while it plays.
TEST_F(SoundCalls, ASoundPlayingIsCutByWhatStopsIt) {
    // Five seconds is far more than the 400 ms wait and the 300 ms limit together, so a sound that
    // simply ran out cannot pass for one that was cut.
    const std::string file = Write("long.wav", SineWav(5.0));
    struct Case {
        const char* name;
        std::function<void()> cut;
        // What the held call returns once cut: 1 when stopped or replaced, 0 when interrupted.
        std::int32_t result;
    };
    const Case cases[] = {
        {"stop", [] { tonebeep::StopSound(); }, 1},
        {"another sound",
         [&] { EXPECT_EQ(tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_ASYNC), 1); }, 1},
        {"interrupt", [] { EXPECT_EQ(tonebeep::Interrupt(), 1); }, 0},
    };
    for (const Case& c : cases) {
        // Written by the playing thread and read here only after join, which orders the two
        // accesses. The -1 is neither expected result.
        std::int32_t result = -1;
        std::thread playing([&] { result = tonebeep::PlayFile(file.c_str(), 0); });
        // Gives the other thread time to start its sound; without it, the NOSTOP call could come
        // first and find nothing playing.
        std::this_thread::sleep_for(milliseconds{400});
        EXPECT_EQ(tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_NOSTOP), 0) << c.name;
        EXPECT_EQ(tonebeep::LastToneFailure().code, TONEBEEP_ERROR_BUSY) << c.name;
        // Taken before the cut, so the limit covers the stopping call itself as well as the held
        // call's return.
        const auto cut_at = Clock::now();
        c.cut();
        playing.join();
        EXPECT_LT(Clock::now() - cut_at, milliseconds{300}) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // The "another sound" case leaves its own 5 s sound playing, which must not run into the
        // next round.
        tonebeep::StopSound();
    }
    // A looped sound plays on by itself until stopped; NOSTOP is refused meanwhile.
    ASSERT_EQ(tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_ASYNC | TONEBEEP_SOUND_LOOP), 1);
    EXPECT_EQ(tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_ASYNC | TONEBEEP_SOUND_NOSTOP), 0);
    EXPECT_EQ(tonebeep::LastToneFailure().code, TONEBEEP_ERROR_BUSY);
    tonebeep::StopSound();
    // The same flags that were just refused are accepted once the loop is stopped, so the refusal
    // was due to the playing sound and StopSound has cleared it by the time it returns.
    EXPECT_EQ(tonebeep::PlayFile(file.c_str(), TONEBEEP_SOUND_ASYNC | TONEBEEP_SOUND_NOSTOP), 1);
}

}  // namespace
