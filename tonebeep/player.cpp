/*
 * Each tone or file is one library call, where zero means failure. The output is reported after
 * the call either way, then a failure goes to Fail, which reads the library's last error and sets
 * the flag. Play checks that flag before each repeat; PlayFile does not, so its caller has to stop
 * on false.
 */
#include "player.h"

#include <tonebeep/tonebeep.h>

#include <cstdint>
#include <cstdio>

#include "messages.h"

namespace command {

std::string OutputShown(const Settings& settings) {
    if (!settings.output) {
        return "ALSA's default output";
    }
    // The prefix alone decides: /dev/input/event3 is named as the PC speaker without a lookup.
    if (*settings.output == "pcspkr" || settings.output->starts_with(kInputDevices)) {
        return "the PC speaker '" + *settings.output + "'";
    }
    return "ALSA's output '" + *settings.output + "'";
}

void Player::SayOutput() {
    // An empty name leaves the remembered one, so A, empty, A is said once.
    if (const std::string output = tonebeep_last_output();
        !output.empty() && output != output_said_) {
        Say(settings_, "the output: %s", output.c_str());
        output_said_ = output;
    }
}

void Player::Fail(const char* what) {
    const std::int32_t code = tonebeep_last_error();
    Say(settings_, "the %s failed with the library's error %d (%s)", what, code,
        tonebeep_strerror(code));
    // The library's message is one line, its control bytes shown as '?'.
    std::fprintf(stderr, "%.*s: cannot play a %s on %s: %s\n", static_cast<int>(kName.size()),
                 kName.data(), what, OutputShown(settings_).c_str(), tonebeep_last_error_message());
    failed_ = true;
}

bool Player::PlayFile(const std::string& path) {
    Say(settings_, "playing the file %s", Shown(path).c_str());
    const bool played = tonebeep_play_file(path.c_str(), 0) != 0;
    SayOutput();
    if (!played) {
        Fail("sound file");
    }
    return played;
}

void Player::Play(const Tone& tone) {
    const Settings& settings = settings_;
    // After an earlier failure this ends silently, so EchoInput can keep calling it while it
    // copies.
    for (std::uint32_t played = 1; played <= tone.repeats && !failed_; ++played) {
        Say(settings, "playing %u Hz for %u ms (repeat %u of %u)", tone.frequency_hz,
            tone.length_ms, played, tone.repeats);
        const bool played_tone = tonebeep_tone(tone.frequency_hz, tone.length_ms) != 0;
        SayOutput();
        if (!played_tone) {
            Fail("tone");
            return;
        }
        // With 3 repeats there are 2 pauses, or 3 with delay_after_last.
        if (tone.delay_after_last || played < tone.repeats) {
            Say(settings, "pausing %u ms", tone.delay_ms);
            tonebeep_pause(tone.delay_ms);
        }
    }
}

}  // namespace command
