/*
 * Builds the text for --help by joining two constant pieces of usage text around the lowest and
 * highest frequency. Those two limits are the same constants that ParseFrequency in options.cpp
 * checks -f against, so the range shown follows the range accepted. The rest of the text is fixed
 * wording, to be kept in step by hand with what Parse does. The result is returned as one string;
 * nothing is printed here.
 */
#include "help.h"

#include <string_view>

#include "options.h"

namespace command {
namespace {

// The help around the frequency's range, which comes from the range's constants.
constexpr std::string_view kBeforeFrequencyRange =
    R"(Usage: tonebeep [-f HZ] [-l MS] [-r N] [-d MS | -D MS] [-s | -c] [-n ...]
                [-e DEVICE] [--volume PERCENT] [--verbose]
  or:  tonebeep --play FILE [--play FILE ...] [-e DEVICE] [--volume PERCENT]
                [--verbose]
Play tones on the default output (PipeWire, PulseAudio or the sound card, and
the PC speaker where none opens) or on the one -e names; or play sound files.

  -f HZ          frequency, )";
// Starts with a space because it follows the upper limit directly. As a raw string it is shown as
// laid out here, line breaks and columns included, and it would end early at a closing parenthesis
// followed by a double quote. Its limits are typed out: 4294967295 is the 32-bit maximum that
// options.cpp takes for times and repeats.
constexpr std::string_view kAfterFrequencyRange =
    R"( Hz, decimals rounded (default 440)
  -l MS          length of the tone in milliseconds (default 200)
  -r N           play the tone N times, at least 1 (default 1)
  -d MS          pause between repeats, not after the last (default 100)
  -D MS          pause after every repeat, the last included
  -s             pass standard input through to standard output, and play the
                 tone after each line, until the input ends
  -c             the same after each character (newlines included)
  -n, --new      start the next tone; its options start again from the defaults
  -e DEVICE      play on this ALSA output: hw:1, plughw:CARD=Headphones,DEV=0,
                 default, a name of your ALSA configuration; a name only selects
                 (no quotes, braces, slashes, nor the file, tee, shm, ladspa,
                 hooks or meter plugins); or on the PC speaker: pcspkr, or its
                 device, /dev/input/by-path/platform-pcspkr-event-spkr (a square
                 wave at one level); another path under /dev plays on the default
  --play FILE    play the sound file (WAV, FLAC or Ogg Vorbis) to its end,
                 instead of tones; given again, the files play one after another
  --volume PERCENT
                 level of every tone, 0 to 100 (default 100, the usual level),
                 and of a file (100: its own level)
  --verbose, --debug
                 say on standard error what is played, and why a tone failed
  -h, --help     show this help and exit
  -v, -V, --version
                 show the version and exit

Times are 0 to 4294967295 ms. Of -d and -D, and of -s and -c, the last one
given counts; only one tone of a sequence may take -s or -c.
Examples: tonebeep -f 523.25 -l 150 -n -f 659.25 -l 150 -n -f 784 -l 300
          make 2>&1 | tonebeep -s -f 1000 -l 20

Exit status: 0 once the last tone or file has been heard (with -s or -c, once
the input has ended), 1 if a tone or file could not play (nothing sounds after
it, but -s and -c still pass all of the input through), 2 for bad input
(nothing is played then).
)";

}  // namespace

std::string HelpText() {
    // The first piece becomes a std::string so that + has a string to append to. With limits of 50
    // and 9000 the joined line would read "frequency, 50 to 9000 Hz, decimals rounded".
    return std::string{kBeforeFrequencyRange} + std::to_string(kLowestFrequencyHz) + " to " +
           std::to_string(kHighestFrequencyHz) + std::string{kAfterFrequencyRange};
}

}  // namespace command
