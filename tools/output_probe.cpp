// output_probe: exits 0 when the output the library would play on here accepts its stream,
// chosen and opened exactly as the worker does (OpenOutput), 1 otherwise. Prints nothing.
// Used by scripts/run to decide whether the sweep can be heard here.
// Usage: output_probe
#include "alsa_output.h"
#include "output_choice.h"

int main() {
    tonebeep::SilenceAlsaErrors();
    auto used = tonebeep::OutputUsed::kNone;
    int error = 0;
    return tonebeep::OpenOutput("", tonebeep::kStreamLatency, -1, used, error) ? 0 : 1;
}
