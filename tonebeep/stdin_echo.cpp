#include "stdin_echo.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "messages.h"

namespace command {
namespace {

// Writes all of `text` to standard output at once, with no buffer between.
bool PassOn(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                         static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// How many bytes a UTF-8 character that starts with `byte` has; 1 for a byte that starts none.
std::size_t CharacterLength(unsigned char byte) {
    if (byte >= 0xc2 && byte <= 0xdf) {
        return 2;
    }
    if (byte >= 0xe0 && byte <= 0xef) {
        return 3;
    }
    if (byte >= 0xf0 && byte <= 0xf4) {
        return 4;
    }
    return 1;
}

}  // namespace

bool EchoInput(const Tone& tone, const Settings& settings, Player& player) {
    Say(settings, "reading standard input: the tone after each %s",
        tone.echo == Echo::kLines ? "line" : "character");
    std::array<char, 4096> buffer{};
    // What has been passed on of the line or character the next tone is for.
    std::size_t pending = 0;
    std::size_t character_left = 0;  // bytes still to come of a UTF-8 character
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            std::fprintf(stderr, "%.*s: cannot read standard input: %s\n",
                         static_cast<int>(kName.size()), kName.data(), std::strerror(errno));
            return false;
        }
        if (got == 0) {
            if (pending > 0) {
                player.Play(tone);
            }
            return true;
        }
        std::string_view chunk{buffer.data(), static_cast<std::size_t>(got)};
        while (!chunk.empty()) {
            // The bytes up to where the next tone is due, or the whole chunk.
            std::size_t upto = chunk.size();
            bool due = false;
            if (tone.echo == Echo::kLines) {
                if (const auto newline = chunk.find('\n'); newline != std::string_view::npos) {
                    upto = newline + 1;
                    due = true;
                }
            } else {
                const auto byte = static_cast<unsigned char>(chunk.front());
                if (character_left > 0 && (byte & 0xc0) == 0x80) {
                    --character_left;  // the character goes on
                    upto = 1;
                    due = character_left == 0;
                } else if (character_left > 0) {
                    // A character cut short: its tone first, then this byte afresh.
                    character_left = 0;
                    pending = 0;
                    player.Play(tone);
                    continue;
                } else {
                    character_left = CharacterLength(byte) - 1;
                    upto = 1;
                    due = character_left == 0;
                }
            }
            if (!PassOn(chunk.substr(0, upto))) {
                return false;
            }
            pending += upto;
            chunk.remove_prefix(upto);
            if (due) {
                pending = 0;
                player.Play(tone);
            }
        }
    }
}

}  // namespace command
