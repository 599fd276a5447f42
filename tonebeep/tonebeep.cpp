// tonebeep: plays tones from the command line, for shell scripts. Options take the forms that
// scripts written for the PC-speaker utility use; the tones play on ALSA's default output (or the
// one -e names) through libtonebeep, so a sequence keeps its intervals to the frame. With -s or
// -c one tone of the sequence sounds after each line or character of standard input, which is
// passed through to standard output as it comes.
//
// Everything is read and checked before the first tone plays: bad input is two lines on stderr
// (what is wrong, and a pointer to --help), exit status 2 and no sound. A tone that cannot play
// gets one line on stderr saying why, and no tone sounds after it, but standard input is still
// passed through to its end: a pipe's writer never loses a line, nor is it killed, for want of
// sound. The exit status is then 1; otherwise 0, once the last tone has been heard.
#include <tonebeep/tonebeep.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "command_version.h"
#include "help.h"
#include "messages.h"
#include "options.h"
#include "player.h"
#include "stdin_echo.h"

namespace command {
namespace {

std::string LibraryVersion() {
    const std::uint32_t version = tonebeep_version();
    return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
           std::to_string(version % 100);
}

int Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return 0;
    }
    std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                 static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
    return 1;
}

int Play(const Run& run) {
    const Settings& settings = run.settings;
    if (!settings.device_path.empty()) {
        Say(settings, "-e %s is not the PC speaker's device: playing on ALSA's default output",
            Shown(settings.device_path).c_str());
    }
    if (settings.output) {
        Say(settings, "playing on %s", OutputShown(settings).c_str());
    }
    if (settings.volume_percent) {
        Say(settings, "volume %u%%", *settings.volume_percent);
        tonebeep_set_volume(*settings.volume_percent);
    }
    Player player(settings);
    if (!run.sound_files.empty()) {
        for (const std::string& file : run.sound_files) {
            if (!player.PlayFile(file)) {
                return 1;
            }
        }
        return 0;
    }
    for (const Tone& tone : run.tones) {
        if (tone.echo == Echo::kNone) {
            player.Play(tone);
        } else if (!EchoInput(tone, settings, player)) {
            return 1;
        }
    }
    return player.failed() ? 1 : 0;
}

int Main(int argc, char* argv[]) {
    const Request request = Parse(argc, argv);
    if (const auto* bad = std::get_if<BadInput>(&request)) {
        std::fprintf(stderr, "%.*s: %s\nTry '%.*s --help' for more information.\n",
                     static_cast<int>(kName.size()), kName.data(), bad->message.c_str(),
                     static_cast<int>(kName.size()), kName.data());
        return 2;
    }
    if (std::holds_alternative<ShowHelp>(request)) {
        return Print(HelpText());
    }
    if (std::holds_alternative<ShowVersion>(request)) {
        return Print(std::string{kName} + " " + std::string{kCommandVersion} + " (libtonebeep " +
                     LibraryVersion() + ")\n");
    }
    return Play(std::get<Run>(request));
}

}  // namespace
}  // namespace command

int main(int argc, char* argv[]) {
    return command::Main(argc, argv);
}
