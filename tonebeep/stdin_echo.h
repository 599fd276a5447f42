// -s and -c: standard input passed through to standard output, a tone after each line or
// character of it.
#pragma once

#include "options.h"
#include "player.h"

namespace command {

// Standard input goes to standard output as it comes, unchanged; the tone plays after each line
// (its newline passed on first) or each character. A last line without a newline counts, as does
// a character cut short (UTF-8). A failed tone stops the tones, never the copy. False when
// standard input could not be read or standard output written.
bool EchoInput(const Tone& tone, const Settings& settings, Player& player);

}  // namespace command
