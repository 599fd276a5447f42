// output_probe: exits 0 when ALSA's "default" output accepts a playback stream, 1 otherwise.
// Prints nothing. Used by scripts/run to decide whether the sweep can be heard here.
// Usage: output_probe
#include <alsa/asoundlib.h>

#include "pcm_stream.h"

int main() {
    tonebeep::SilenceAlsaErrors();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        return 1;
    }
    const int configured = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16,
                                              SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1, 100'000);
    snd_pcm_close(pcm);
    return configured < 0 ? 1 : 0;
}
