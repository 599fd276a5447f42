// Playing a run's tones or sound files through the library, until one fails.
#pragma once

#include <string>

#include "options.h"

namespace command {

// Plays the run's tones until one fails, which is said once; no tone is asked for after that.
class Player {
  public:
    explicit Player(const Settings& settings) : settings_(settings) {}

    // A tone with its repeats and delays, unless one has failed before.
    void Play(const Tone& tone);
    // A sound file, to its end; false, said, when it cannot play.
    bool PlayFile(const std::string& path);
    [[nodiscard]] bool failed() const { return failed_; }

  private:
    // Says in --verbose which output the last call played on, when it changed.
    void SayOutput();
    // Says why the last call failed ("tone", "sound file"), once, and stops the run.
    void Fail(const char* what);

    const Settings& settings_;
    bool failed_ = false;
    // The output last said in --verbose: it is said again only when it changes.
    std::string output_said_;
};

// The output as the messages name it.
std::string OutputShown(const Settings& settings);

}  // namespace command
