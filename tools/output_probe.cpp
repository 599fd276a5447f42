// output_probe: exits 0 when ALSA's "default" output accepts the stream the library plays,
// opened and set up exactly as the worker does (PcmStream::Open), 1 otherwise. Prints nothing.
// Used by scripts/run to decide whether the sweep can be heard here.
// Usage: output_probe
#include "pcm_stream.h"

int main() {
    tonebeep::SilenceAlsaErrors();
    return tonebeep::PcmStream::Open() ? 0 : 1;
}
