// The Windows names over the installed shape of the library (the shared library itself, as a
// ported program links it), on ALSA's null output at 48 kHz.
#include <tonebeep/windows_beep.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Beep is valid over the whole range whatever the device: where only the pitch is beyond the
// output (nothing above 24 kHz here), it takes its time in silence and succeeds; tonebeep_tone
// itself says why nothing was heard.
TEST(WindowsBeep, APitchTheOutputCannotCarryTakesItsTimeAndSucceeds) {
    const auto started = Clock::now();
    EXPECT_NE(Beep(32767, 200), 0);
    EXPECT_GE(Clock::now() - started, milliseconds{200});
    EXPECT_EQ(tonebeep_tone(32767, 50), 0);
    EXPECT_EQ(tonebeep_last_error(), TONEBEEP_ERROR_UNRENDERABLE);
    EXPECT_NE(Beep(440, 50), 0);
    EXPECT_EQ(Beep(20, 50), 0) << "outside the range";
    EXPECT_EQ(tonebeep_last_error(), TONEBEEP_ERROR_FREQUENCY);
}

}  // namespace
