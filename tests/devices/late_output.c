/* late_output: an ALSA output for tests that plays what it is given a fixed time late, as a sink
 * that buffers far ahead does (a network sink, Bluetooth), and counts that time in the delay it
 * reports. Whatever has not been heard when the stream closes is lost, as on such a sink: the
 * capture file holds only what was heard by then, as raw frames.
 *
 * Loaded by ALSA from its configuration:
 *     pcm_type.late_output { lib "/path/to/libasound_module_pcm_late_output.so" }
 *     pcm.!default { type late_output; lag_ms 600; capture "/path/to/capture.raw" }
 * With `prepares "/path/to/file"` as well, a line is added to that file each time the stream is
 * prepared: through a sound server, each prepare has the server make the stream anew.
 * It takes mono S16 at 48 kHz only, and plays from its first frame on, without underruns: the
 * frame at index i is heard lag_ms after the stream started plus i frames' time.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

enum { kRateHz = 48000 };

struct late_output {
    snd_pcm_ioplug_t io;
    char* capture_path;
    char* prepares_path; /* or NULL */
    snd_pcm_uframes_t lag_frames;
    int running;
    struct timespec started;
    /* Every frame taken since the stream was prepared, in order. */
    int16_t* taken;
    snd_pcm_uframes_t taken_count;
    snd_pcm_uframes_t taken_capacity;
};

static snd_pcm_uframes_t frames_since_start(const struct late_output* out) {
    if (!out->running) {
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = (int64_t)(now.tv_sec - out->started.tv_sec) * 1000000000 +
                       (now.tv_nsec - out->started.tv_nsec);
    return ns <= 0 ? 0 : (snd_pcm_uframes_t)(ns * kRateHz / 1000000000);
}

/* Frames that have left the buffer: at the rate since the start, never ahead of what was given. */
static snd_pcm_uframes_t frames_consumed(const struct late_output* out) {
    const snd_pcm_uframes_t elapsed = frames_since_start(out);
    return elapsed < out->taken_count ? elapsed : out->taken_count;
}

/* The stream stops (dropped, or closed): what has been heard by now goes to the capture file, the
 * rest is lost. */
static void keep_what_was_heard(struct late_output* out) {
    const snd_pcm_uframes_t elapsed = frames_since_start(out);
    snd_pcm_uframes_t heard = elapsed > out->lag_frames ? elapsed - out->lag_frames : 0;
    if (heard > out->taken_count) {
        heard = out->taken_count;
    }
    FILE* capture = fopen(out->capture_path, "ab");
    if (capture != NULL) {
        fwrite(out->taken, sizeof *out->taken, heard, capture);
        fclose(capture);
    }
    out->running = 0;
    out->taken_count = 0;
}

static int late_start(snd_pcm_ioplug_t* io) {
    struct late_output* out = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &out->started);
    out->running = 1;
    return 0;
}

static int late_stop(snd_pcm_ioplug_t* io) {
    keep_what_was_heard(io->private_data);
    return 0;
}

static int late_prepare(snd_pcm_ioplug_t* io) {
    struct late_output* out = io->private_data;
    out->running = 0;
    out->taken_count = 0;
    if (out->prepares_path != NULL) {
        FILE* prepares = fopen(out->prepares_path, "a");
        if (prepares == NULL) {
            return -EIO;
        }
        fputs("prepared\n", prepares);
        fclose(prepares);
    }
    return 0;
}

static snd_pcm_sframes_t late_pointer(snd_pcm_ioplug_t* io) {
    const struct late_output* out = io->private_data;
    return (snd_pcm_sframes_t)(frames_consumed(out) % io->buffer_size);
}

static snd_pcm_sframes_t late_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct late_output* out = io->private_data;
    if (out->taken_count + size > out->taken_capacity) {
        snd_pcm_uframes_t capacity = out->taken_capacity ? out->taken_capacity : kRateHz;
        while (capacity < out->taken_count + size) {
            capacity *= 2;
        }
        int16_t* grown = realloc(out->taken, capacity * sizeof *grown);
        if (grown == NULL) {
            return -ENOMEM;
        }
        out->taken = grown;
        out->taken_capacity = capacity;
    }
    const char* first = (const char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    memcpy(out->taken + out->taken_count, first, size * sizeof *out->taken);
    out->taken_count += size;
    return (snd_pcm_sframes_t)size;
}

static int late_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    const struct late_output* out = io->private_data;
    *delay = (snd_pcm_sframes_t)(out->taken_count - frames_consumed(out) + out->lag_frames);
    return 0;
}

static void free_output(struct late_output* out) {
    if (out->io.poll_fd >= 0) {
        close(out->io.poll_fd);
    }
    free(out->taken);
    free(out->capture_path);
    free(out->prepares_path);
    free(out);
}

static int late_close(snd_pcm_ioplug_t* io) {
    struct late_output* out = io->private_data;
    if (out->running) {
        keep_what_was_heard(out);
    }
    free_output(out);
    return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = late_start,
    .stop = late_stop,
    .prepare = late_prepare,
    .pointer = late_pointer,
    .transfer = late_transfer,
    .delay = late_delay,
    .close = late_close,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int format[] = {SND_PCM_FORMAT_S16};
    int error;
    if ((error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRateHz, kRateHz)) <
            0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                                 1024 * 1024)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128,
                                                 4 * 1024 * 1024)) < 0) {
        return error;
    }
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(late_output) {
    (void)root;
    const char* capture_path = NULL;
    const char* prepares_path = NULL;
    long lag_ms = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* key = NULL;
        if (snd_config_get_id(entry, &key) < 0 || strcmp(key, "comment") == 0 ||
            strcmp(key, "type") == 0) {
            continue;
        }
        if (strcmp(key, "capture") == 0 && snd_config_get_string(entry, &capture_path) >= 0) {
            continue;
        }
        if (strcmp(key, "prepares") == 0 && snd_config_get_string(entry, &prepares_path) >= 0) {
            continue;
        }
        if (strcmp(key, "lag_ms") == 0 && snd_config_get_integer(entry, &lag_ms) >= 0 &&
            lag_ms >= 0) {
            continue;
        }
        SNDERR("late_output: bad or unknown field %s", key);
        return -EINVAL;
    }
    if (capture_path == NULL || stream != SND_PCM_STREAM_PLAYBACK) {
        return -EINVAL;
    }
    struct late_output* out = calloc(1, sizeof *out);
    if (out == NULL) {
        return -ENOMEM;
    }
    out->capture_path = strdup(capture_path);
    out->prepares_path = prepares_path != NULL ? strdup(prepares_path) : NULL;
    out->lag_frames = (snd_pcm_uframes_t)(lag_ms * kRateHz / 1000);
    out->io.version = SND_PCM_IOPLUG_VERSION;
    out->io.name = "late_output";
    out->io.callback = &kCallbacks;
    out->io.private_data = out;
    /* Always ready: a writer that fills the buffer spins until the clock makes room, which the
     * tone service never does. */
    out->io.poll_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    out->io.poll_events = POLLOUT;
    int error = out->capture_path == NULL ||
                        (prepares_path != NULL && out->prepares_path == NULL) || out->io.poll_fd < 0
                    ? -ENOMEM
                    : snd_pcm_ioplug_create(&out->io, name, stream, mode);
    if (error < 0) {
        free_output(out);
        return error;
    }
    if ((error = set_constraints(&out->io)) < 0) {
        snd_pcm_ioplug_delete(&out->io); /* calls late_close */
        return error;
    }
    *pcmp = out->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(late_output)
