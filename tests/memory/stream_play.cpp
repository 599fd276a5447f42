// stream_play: plays a few of the sweep's tones straight through the tone service's stream, with
// no worker process and no deadline, so that a memory checker slow enough to miss every Beep
// deadline still follows the playing path from open to close.
//
// Usage: stream_play TONES
//   Exits 0 when every tone played, 1 when one did not, 2 on bad usage. Prints nothing.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "alsa_output.h"
#include "sweep.h"
#include "tone_stream.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        return 2;
    }
    const int tones = std::atoi(argv[1]);
    tonebeep::SilenceAlsaErrors();
    int failed = 0;
    {
        int error = 0;
        auto stream = tonebeep::ToneStream::On(tonebeep::AlsaOutput::Open(
            tonebeep::AlsaOutput::kDefaultDevice, tonebeep::kStreamBufferTime,
            tonebeep::AlsaOutput::kPeriodTime, error));
        if (!stream) {
            return 1;
        }
        for (int step = 0; step < tones; ++step) {
            const auto frequency_hz = static_cast<std::uint32_t>(sweep::FrequencyHz(step));
            auto ended_at = tonebeep::ToneStream::Clock::now();
            if (stream->PlayTone(frequency_hz, sweep::kToneDuration,
                                 tonebeep::ToneStream::Clock::now(),
                                 ended_at) != tonebeep::ToneResult::kPlayed) {
                ++failed;
            }
            stream->KeepFed();
        }
        stream->Finish();
    }
    snd_config_update_free_global();
    return failed == 0 ? 0 : 1;
}
