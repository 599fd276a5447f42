/* libtonebeep: sine tones on ALSA's default output (or one named) that keep their place in time.
 *
 * A C interface (C99 and later, C++) to the tone service: a tone and a pause, with the shapes and
 * guarantees of the Windows calls Beep and Sleep. A program that calls
 *     tonebeep_tone(f1, d1); tonebeep_pause(p); tonebeep_tone(f2, d2);
 * hears the second tone begin exactly d1 + p milliseconds after the first (to a tenth of a
 * millisecond, as the device counts its frames), however late the machine wakes the program. A
 * pause made by any other means between the calls (another sleep, work) is heard as made; less
 * than half a millisecond between calls is taken for their own cost. Time lost inside the calls
 * (a late wake-up, a stall of up to 200 ms) is absorbed, so nothing drifts, and so is a busy
 * machine keeping the calling thread from a processor between two calls made back to back.
 *
 * Build with `pkg-config --cflags --libs tonebeep`, or in CMake with find_package(tonebeep) and
 * the target tonebeep::tonebeep. Ported Windows code can include <tonebeep/windows_beep.h>
 * instead, which gives it Beep and Sleep by those names.
 */
#ifndef TONEBEEP_TONEBEEP_H
#define TONEBEEP_TONEBEEP_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header, and of the library built with it: MAJOR * 10000 + MINOR * 100 +
 * PATCH. The major version is the soname's (libtonebeep.so.1). */
#define TONEBEEP_VERSION_MAJOR 1
#define TONEBEEP_VERSION_MINOR 5
#define TONEBEEP_VERSION_PATCH 0
#define TONEBEEP_VERSION \
    (TONEBEEP_VERSION_MAJOR * 10000 + TONEBEEP_VERSION_MINOR * 100 + TONEBEEP_VERSION_PATCH)

/* The frequencies tonebeep_tone accepts, in hertz: those of the Windows call. */
enum { TONEBEEP_LOWEST_FREQUENCY_HZ = 37, TONEBEEP_HIGHEST_FREQUENCY_HZ = 32767 };

/* Why tonebeep_tone returned 0, as tonebeep_last_error() gives it (since version 1.1). */
enum {
    TONEBEEP_OK = 0,                  /* it returned 1: the tone played */
    TONEBEEP_ERROR_FREQUENCY = 1,     /* the frequency is outside 37 to 32767 Hz */
    TONEBEEP_ERROR_NO_WORKER = 2,     /* the worker program is not installed, or cannot be run */
    TONEBEEP_ERROR_WORKER = 3,        /* the worker started but did not answer in time, or ended */
    TONEBEEP_ERROR_NO_DEVICE = 4,     /* no sound server or device: the output cannot open */
    TONEBEEP_ERROR_UNRENDERABLE = 5,  /* the device runs too slow for the frequency: silence */
    TONEBEEP_ERROR_DEVICE_FAILED = 6, /* the device or server failed or stopped taking sound */
    TONEBEEP_ERROR_SYSTEM = 7,        /* this process could not make a socket or a process */
    TONEBEEP_ERROR_INTERRUPTED = 8,   /* since 1.3: cut by tonebeep_interrupt */
    /* Since 1.5, from the calls that play sounds: */
    TONEBEEP_ERROR_ARGUMENT = 9,   /* no sound given (NULL), or flags that do not go together */
    TONEBEEP_ERROR_NO_FILE = 10,   /* the sound file cannot be opened (it is missing, say) */
    TONEBEEP_ERROR_NOT_SOUND = 11, /* not a sound file that plays, or one cut short */
    TONEBEEP_ERROR_BUSY = 12,      /* a sound plays, and TONEBEEP_SOUND_NOSTOP was given */
    TONEBEEP_ERROR_NO_SOUND = 13,  /* the sound theme has no sound for the event */
    TONEBEEP_ERROR_TONES_ONLY = 14 /* the output is the PC speaker, which plays tones only */
};

#ifdef __cplusplus
extern "C" {
#endif

/* tonebeep_tone: plays a sine tone of `frequency_hz` for `duration_ms` milliseconds.
 *
 * Returns when: the first call (and the first after a failed one) as soon as the device reports
 *   the tone's first sample played; a first tone shorter than 200 ms is preceded by the
 *   difference in silence and its call returns as the stream starts, before it sounds. Every
 *   later call returns when its tone's end is the lead away from the listener, the lead being the
 *   first tone's length within 200 to 360 ms: tones and pauses keep their places however the
 *   program's time is spent.
 * Does: plays on ALSA's "default" output, so a PipeWire or PulseAudio server plays it where there
 *   is one, or on the one tonebeep_set_output names; the tone fades in and out over 5 ms and plays
 *   at about half of full scale, or at the level tonebeep_set_volume sets. Where no ALSA output
 *   opens at all and the machine has a PC speaker the process may write to, the tone plays there
 *   instead: a square wave at the speaker's one level (see tonebeep_set_output).
 *   `frequency_hz`: 37 to 32767. `duration_ms`: any value up to 2^32 - 1.
 * Returns: 1 once the whole tone has gone to the device. 0, with the reason in
 *   tonebeep_last_error(), at once for a frequency outside the range or when the worker program
 *   is not installed; after the tone's length for a frequency the device cannot carry (above half
 *   its rate: silence takes the tone's place), the first call included; within the tone's length
 *   plus a second on any other failure (no device, no server, a server gone or stuck). A server
 *   that refuses the connection or a device that is busy at a program's first tone is tried
 *   again for up to 350 ms of that second. It never prints, never raises a signal in the program
 *   and never ends it.
 * Threads: safe from any thread; concurrent tones play one after the other.
 * fork: parent and child each play through a worker of their own; neither disturbs the other.
 * Exit: when the program returns from main or calls exit(), it waits until the last tone has
 *   been heard (at most as long as the device holds sound). A call from an atexit handler or a
 *   static destructor after that returns once its own tone has been heard. _exit() and fatal
 *   signals cut the tone at once.
 * The worker: the tone is played by a process of the library's, a worker program that the first
 *   call starts and later calls reuse. It is not the caller's child and holds none of its fds:
 *   the caller's signal handlers, mask, fds and waits for children stay its own. Closing or
 *   replacing the library's socket fd leaves that fd alone and cuts a tone still unheard; the
 *   next call starts a new worker. The worker ends with the caller, within milliseconds.
 * Privileges: a setuid, setgid or capability-raised caller's worker runs with the real user's
 *   ids and no capabilities. Which worker runs and the environment it gets: docs/library.md,
 *   "What the worker does". */
int32_t tonebeep_tone(uint32_t frequency_hz, uint32_t duration_ms);

/* tonebeep_pause: suspends the calling thread for `duration_ms` milliseconds.
 *
 * Returns when: the full time has passed, signals notwithstanding (an interrupted wait is
 *   resumed); 0 yields the processor and returns; 0xFFFFFFFF (INFINITE) never returns.
 * Does: a tone called after it is placed that long after the end of the previous tone, however
 *   long the pause really took.
 * Threads: any thread; a pause on one thread does not hold up a tone on another. */
void tonebeep_pause(uint32_t duration_ms);

/* tonebeep_version: the version of the library loaded at run time.
 *
 * Returns: the version in the encoding of TONEBEEP_VERSION: compare the two to know that the
 *   program runs with the library it was built against. At once, from any thread. */
uint32_t tonebeep_version(void);

/* Since version 1.1 (symbol version TONEBEEP_1.1). */

/* tonebeep_last_error: why the calling thread's last tonebeep_tone (or, since 1.5, its last call
 * that plays a sound) returned 0.
 *
 * Returns: one of the TONEBEEP_ERROR_ codes above, or TONEBEEP_OK after a call that returned 1
 *   (and before the thread's first call). At once.
 * Threads: each thread has its own, as errno; tonebeep_pause leaves it as it was. */
int32_t tonebeep_last_error(void);

/* tonebeep_strerror: a fixed English text for an error code.
 *
 * Returns: never NULL: "no sound server or device" for TONEBEEP_ERROR_NO_DEVICE, and so on;
 *   "unknown error" for a code this library does not know. The text is static: never freed, the
 *   same on every thread. */
const char* tonebeep_strerror(int32_t error);

/* tonebeep_last_error_message: the calling thread's last error, said in full.
 *
 * Returns: never NULL: one line with what the code alone cannot say, such as "the device cannot
 *   carry 30000 Hz (it runs at 48000 Hz: at most 23999 Hz)" or "no sound server or device
 *   (Connection refused)", control bytes shown as '?'; "" after a call that played.
 * Threads: the calling thread's own; valid on it until its next call into this library. */
const char* tonebeep_last_error_message(void);

/* Since version 1.2 (symbol version TONEBEEP_1.2). */

/* The volume tones have unless told otherwise, the highest there is; the longest output name. */
enum { TONEBEEP_DEFAULT_VOLUME_PERCENT = 100, TONEBEEP_LONGEST_OUTPUT_NAME = 127 };

/* tonebeep_set_volume: the level of the process's later tones.
 *
 * Does: `percent` of the usual level, as a factor on the amplitude (as sox -v): 100, the default,
 *   is the level tones have always had (about half of full scale), 50 half that amplitude (6 dB
 *   less), 0 silence that keeps the tone's place and length. Never louder than the default, so
 *   that no tone clips. A tone already playing keeps its level.
 * Returns: 1; 0 for a `percent` above 100, the setting then left as it was. At once.
 * Threads: one setting for the whole process, from any thread: a process's tones play one after
 *   the other on one stream to one listener, whichever thread asks, so their level is the
 *   process's, as their output is. fork: the child starts with the parent's setting. */
int32_t tonebeep_set_volume(uint32_t percent);

/* tonebeep_set_output: the output the process's later tones play on: an ALSA output, or the PC
 * speaker.
 *
 * Does: `name` is an ALSA PCM name, as aplay -D takes it: "default" (ALSA's own choice, a sound
 *   server's plugin where there is one), "hw:1", "plughw:CARD=Headphones,DEV=0", "pulse", a name
 *   from the ALSA configuration; a named output is always opened through ALSA. NULL or "" is the
 *   setting at the start: ALSA's default, or where that is a sound server's plugin, the server
 *   itself, spoken to through libpulse (see tonebeep_last_output). A name only selects an
 *   output: it is NAME or NAME:ARG,ARG... where NAME and each KEY of a KEY=VALUE argument are
 *   letters, digits, '_' and '-' (a letter or '_' first), and a value is letters, digits, '_', '-',
 *   '.' and ':' (a number, a card's name, a Bluetooth address); no quotes, braces, blanks,
 *   slashes or pipes, so no configuration rides in it. ALSA's plugins that write files, run
 *   programs, reach another server's socket or load code (file, tee, shm, ladspa, hooks, meter)
 *   are refused by name, as a word anywhere in it. Names of the user's ALSA configuration pass
 *   as ALSA's own do. "pcspkr", or the path of an input device under /dev/input/ made of plain
 *   words between single slashes (no "." or ".."), such as
 *   "/dev/input/by-path/platform-pcspkr-event-spkr", is the PC speaker: the kernel's input device
 *   that takes tones (pcspkr "the first one there is", a path that one, which must lead to an
 *   input device that takes tones). There each tone goes on 20 ms after its place and off 20 ms
 *   after its end, the call returning at the end, as it returns the lead ahead of the listener on
 *   the other outputs; it sounds at the timer's clock, 1193182 Hz, over the whole divisor nearest
 * below it (1000 Hz sounds at 1000.15 Hz); it has one level, and a volume of 0 is silence. The
 * speaker sounds on after the process that turned it on has died: the worker and the library turn
 * it off on every way a tone can end, but for the program and its worker killed at once, when it
 *   sounds until the next tone. The name is copied; it is
 *   not opened here but by the worker at the next tone, with the rights the worker runs with (see
 *   Privileges at tonebeep_tone). A tone for another output than the one before lets the tones on
 *   that one be heard out first, then opens the new one; its onset keeps its place from there on.
 * Returns: 1; 0 for a name longer than TONEBEEP_LONGEST_OUTPUT_NAME bytes or not of that form,
 *   the setting then left as it was. At once. A name that names no output is known at the next
 *   tone: it returns 0 with TONEBEEP_ERROR_NO_DEVICE, as does a speaker that is not one, is
 *   missing or may not be written by the user (tonebeep_last_error says which, and how access is
 *   granted).
 * Threads: one setting for the whole process, as tonebeep_set_volume's; it never waits for a tone
 *   playing on another thread. fork: the child starts with the parent's setting. */
int32_t tonebeep_set_output(const char* name);

/* Since version 1.3 (symbol version TONEBEEP_1.3). */

/* tonebeep_interrupt: cuts the process's tones and pauses in progress, for a program that must
 * stop at once (a user's Ctrl+C seen on another thread, a language's own signal handling).
 *
 * Does: every tonebeep_tone and tonebeep_pause called on any thread and not yet returned returns
 *   within milliseconds: a tone playing stops sounding at once, as when the program ends, and its
 *   call returns 0 with TONEBEEP_ERROR_INTERRUPTED, as does a tone waiting for its turn; a pause
 *   returns early (INFINITE too), and the next tone keeps to the time the pause really lasted.
 *   Calls made after it are not affected: the next tone opens the output afresh, as a first one.
 * Returns: how many calls were in progress (0: none, nothing was cut). At once.
 * Threads: from any thread; not from a signal handler (it takes a lock). */
int32_t tonebeep_interrupt(void);

/* Since version 1.4 (symbol version TONEBEEP_1.4). */

/* tonebeep_last_output: which output the calling thread's last tonebeep_tone (or sound, since
 * 1.5) played on, or tried to, and why: the sound server that ALSA's default output leads to, spoken to directly;
 * ALSA's default output itself (it leads to no server, or its server did not answer); the
 * output named by tonebeep_set_output; or the PC speaker, named or where no ALSA output opened.
 *
 * Returns: never NULL: one line of static English text, such as "ALSA's default output, which
 *   is no sound server's plugin"; "" before the thread's first tone and after a tone that no
 *   worker answered. At once.
 * Threads: the calling thread's own, as tonebeep_last_error. */
const char* tonebeep_last_output(void);

/* Since version 1.5 (symbol version TONEBEEP_1.5). */

/* How the calls below play a sound: 0, or these or-ed together. */
enum {
    TONEBEEP_SOUND_ASYNC = 1, /* return as the sound starts; it plays on meanwhile */
    TONEBEEP_SOUND_LOOP = 2,  /* with TONEBEEP_SOUND_ASYNC only: again and again, until stopped */
    TONEBEEP_SOUND_NOSTOP = 4 /* where a sound plays already, fail (BUSY) rather than stop it */
};

/* tonebeep_play_file: plays a sound file: WAV (PCM of 8 to 32 bits, float, mu-law, A-law, IMA
 * and MS ADPCM), FLAC or Ogg Vorbis, at any rate and with any number of channels, mixed down to
 * one and brought to the output's rate.
 *
 * Does: plays on the output and at the volume the process's tones have (a volume of 100 is the
 *   file's own level), through the same worker, one sound at a time: a sound started stops the
 *   one playing (with TONEBEEP_SOUND_NOSTOP it fails instead), and so does a tone. The file is
 *   opened here, by the calling thread, with the real user's rights where the process has raised
 *   ones; the worker reads it a piece at a time, so a file of any size plays in little memory.
 *   `path`: a file's path, relative to the current directory or absolute. `flags`: see above.
 * Returns when: with TONEBEEP_SOUND_ASYNC, as soon as the file has been found to be a sound and
 *   the output has taken its start; otherwise once it has been heard to the end, or stopped by
 *   tonebeep_stop_sound on another thread (which still counts as played) or tonebeep_interrupt.
 * Returns: 1 when it played or plays. 0, nothing playing, with the reason in
 *   tonebeep_last_error(): TONEBEEP_ERROR_NO_FILE (with the errno in the message),
 *   TONEBEEP_ERROR_NOT_SOUND (a file that is no sound, is cut short or has a format beyond what
 *   plays: at most 64 channels, 1000 to 768000 Hz), TONEBEEP_ERROR_ARGUMENT (a NULL `path`,
 *   TONEBEEP_SOUND_LOOP without TONEBEEP_SOUND_ASYNC, an unknown flag), TONEBEEP_ERROR_BUSY, and
 *   the errors of tonebeep_tone.
 * Threads: safe from any thread. A program's end (exit, return from main) cuts a sound still
 *   playing, as a fatal signal does; fork: the child's sounds are its own. */
int32_t tonebeep_play_file(const char* path, uint32_t flags);

/* tonebeep_play_memory: plays a sound file's bytes, `size` of them at `data`, as
 * tonebeep_play_file plays a file. The bytes are copied before the call returns: the caller may
 * free them at once, whatever the flags. Returns as tonebeep_play_file; TONEBEEP_ERROR_ARGUMENT
 * for a NULL `data`, TONEBEEP_ERROR_SYSTEM where no memory for the copy could be had. */
int32_t tonebeep_play_memory(const void* data, size_t size, uint32_t flags);

/* tonebeep_play_event: plays the desktop sound theme's sound for an event of the freedesktop
 * sound naming ("bell", "dialog-warning", "dialog-error", "dialog-information",
 * "service-logout"...), found by freedesktop.org's sound theme rules: the
 * theme of the user's GTK settings ($XDG_CONFIG_HOME/gtk-3.0/settings.ini), its parents, then
 * "freedesktop", under $XDG_DATA_HOME and $XDG_DATA_DIRS (Debian's sound-theme-freedesktop
 * installs it), a name's shorter forms ("dialog-warning" for "dialog-warning-x") and the sounds
 * outside any theme. `event`: lowercase letters, digits, '-' and '_', at most 64 bytes; it only
 * selects. Returns as tonebeep_play_file; TONEBEEP_ERROR_NO_SOUND where no theme has a sound for
 * it or the theme switches it off, TONEBEEP_ERROR_ARGUMENT for an event not of that form. A
 * process with raised privileges looks only in the system's directories. */
int32_t tonebeep_play_event(const char* event, uint32_t flags);

/* tonebeep_stop_sound: stops the process's sound, on whichever thread it was started: at once,
 * one playing to its end returning 1 where it was called. Nothing playing, it does nothing.
 * Returns at once; tones are not touched. Threads: any thread. */
void tonebeep_stop_sound(void);

#ifdef __cplusplus
}
#endif

#endif /* TONEBEEP_TONEBEEP_H */
