"""Sine tones on the sound card that keep their place in time, from Python.

A thin layer over the shared library libtonebeep (libtonebeep.so.1), loaded with ctypes: each
call is the library's, with its guarantees (see <tonebeep/tonebeep.h>). A tone played after a
pause is heard exactly that pause after the tone before, however the program's time is spent.

    import tonebeep
    tonebeep.tone(880, 150)       # returns once the whole tone has gone to the device
    tonebeep.pause(50)
    tonebeep.tone(1320, 150)

A tone that cannot play raises ToneError, which carries the library's error code and its reason.
Code written for Windows' winsound.Beep can use tonebeep.winsound instead.

Every call can be interrupted: Ctrl+C (or any signal whose Python handler raises) during a tone or
a pause raises KeyboardInterrupt at once, and the tone stops sounding. The library's blocking
calls run on a thread of this package's, one for each calling thread, while the caller waits in
a way Python's signal handling breaks; the library's tonebeep_interrupt cuts them (and with them
the calls of other threads in progress then, whose tones raise ToneError with code INTERRUPTED).
"""

import ctypes
import operator
import os
import queue
import threading
import weakref

__all__ = [
    "ToneError", "tone", "pause", "set_volume", "set_output", "library_version",
    "play_file", "play_memory", "play_event", "stop_sound",
    "LOWEST_FREQUENCY_HZ", "HIGHEST_FREQUENCY_HZ", "LONGEST_MS",
    "SOUND_ASYNC", "SOUND_LOOP", "SOUND_NOSTOP",
]

# The library's ranges (TONEBEEP_LOWEST_FREQUENCY_HZ and the like in its header).
LOWEST_FREQUENCY_HZ = 37
HIGHEST_FREQUENCY_HZ = 32767
LONGEST_MS = 0xFFFFFFFF
_HIGHEST_VOLUME_PERCENT = 100
_LONGEST_OUTPUT_NAME = 127
# How the sound calls play (TONEBEEP_SOUND_ASYNC and the like).
SOUND_ASYNC = 1
SOUND_LOOP = 2
SOUND_NOSTOP = 4
# The calls of TONEBEEP_1.5 are the newest this uses: the package depends on that version.
_LEAST_VERSION = 10500
# How often a call still running after an interruption is cut again: one that had not yet
# reached the library when it was first cut.
_RECUT_S = 0.02

try:
    _library = ctypes.CDLL("libtonebeep.so.1")
except OSError as error:
    raise ImportError(f"tonebeep: libtonebeep.so.1 cannot be loaded ({error}); "
                      "it is in the package libtonebeep1") from error


def _declare(name, result, *arguments):
    call = getattr(_library, name)
    call.restype = result
    call.argtypes = list(arguments)
    return call


_version = _declare("tonebeep_version", ctypes.c_uint32)
if _version() < _LEAST_VERSION:
    raise ImportError(f"tonebeep: libtonebeep is version {_version()}, older than 1.5.0")
_tone = _declare("tonebeep_tone", ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32)
_pause = _declare("tonebeep_pause", None, ctypes.c_uint32)
_last_error = _declare("tonebeep_last_error", ctypes.c_int32)
_last_error_message = _declare("tonebeep_last_error_message", ctypes.c_char_p)
_set_volume = _declare("tonebeep_set_volume", ctypes.c_int32, ctypes.c_uint32)
_set_output = _declare("tonebeep_set_output", ctypes.c_int32, ctypes.c_char_p)
_interrupt = _declare("tonebeep_interrupt", ctypes.c_int32)
_play_file = _declare("tonebeep_play_file", ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32)
_play_memory = _declare("tonebeep_play_memory", ctypes.c_int32, ctypes.c_void_p, ctypes.c_size_t,
                        ctypes.c_uint32)
_play_event = _declare("tonebeep_play_event", ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32)
_stop_sound = _declare("tonebeep_stop_sound", None)


class _Runner:
    """A thread that makes the library's blocking calls for one Python thread, so that the Python
    thread can wait for them in a way signals break. The library's last error is per thread, so
    it is read on this thread too, by the call itself. The thread ends with its Python thread's
    runner."""

    def __init__(self):
        self.pid = os.getpid()
        jobs = queue.SimpleQueue()
        self._jobs = jobs
        threading.Thread(target=_Runner._serve, args=(jobs,), name="tonebeep", daemon=True).start()
        weakref.finalize(self, jobs.put, None)

    @staticmethod
    def _serve(jobs):
        while (job := jobs.get()) is not None:
            call, arguments, done, outcome = job
            outcome.append(call(*arguments))
            done.set()

    def run(self, call, *arguments):
        done = threading.Event()
        outcome = []
        self._jobs.put((call, arguments, done, outcome))
        try:
            done.wait()
        except BaseException:
            # A signal's handler raised: the call is cut, and waited for, so that the next call
            # of this thread finds its runner free and no tone sounds on.
            _interrupt()
            while not done.wait(_RECUT_S):
                _interrupt()
            raise
        return outcome[0]


_runners = threading.local()


def _run(call, *arguments):
    """call(*arguments) on the calling thread's runner (a forked child starts its own)."""
    runner = getattr(_runners, "runner", None)
    if runner is None or runner.pid != os.getpid():
        runner = _runners.runner = _Runner()
    return runner.run(call, *arguments)


def _checked(call, *arguments):
    """One of the library's calls that return 0 on failure, and on the same thread why it failed:
    None, or (code, message)."""
    if call(*arguments) != 0:
        return None
    return _last_error(), _last_error_message().decode("utf-8", "replace")


class ToneError(RuntimeError):
    """A tone did not play: `code` is the library's (tonebeep_last_error), `message` its reason
    in full (tonebeep_last_error_message), such as "no sound server or device (Connection
    refused)"."""

    # The library's codes, as its header names them.
    FREQUENCY = 1
    NO_WORKER = 2
    WORKER = 3
    NO_DEVICE = 4
    UNRENDERABLE = 5
    DEVICE_FAILED = 6
    SYSTEM = 7
    INTERRUPTED = 8
    ARGUMENT = 9
    NO_FILE = 10
    NOT_SOUND = 11
    BUSY = 12
    NO_SOUND = 13
    TONES_ONLY = 14

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def _whole(value, name, least, most):
    """`value` as an int within [least, most]: TypeError for what is no integer (a float
    included, as Python's own calls do), ValueError outside the range."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not least <= number <= most:
        raise ValueError(f"{name} must be in {least} thru {most}, not {number}")
    return number


def tone(frequency_hz, duration_ms):
    """Plays a sine tone of `frequency_hz` (37 to 32767) for `duration_ms` milliseconds.

    Returns None once the whole tone has gone to the device (a program's first tone as soon as it
    sounds). Raises ToneError with the library's code and reason when it did not play, within the
    tone's length and a second: a frequency outside the range (code FREQUENCY, at once), no sound
    server or device, one the device cannot carry, and so on. TypeError for a value that is no
    integer, ValueError for a duration outside 0 to 4294967295.
    """
    frequency_hz = _whole(frequency_hz, "frequency_hz", 0, LONGEST_MS)
    duration_ms = _whole(duration_ms, "duration_ms", 0, LONGEST_MS)
    failure = _run(_checked, _tone, frequency_hz, duration_ms)
    if failure is not None:
        raise ToneError(*failure)


def pause(ms):
    """Pauses for `ms` milliseconds; the next tone is heard that long after the last one ended.
    0xFFFFFFFF never returns, as the library's INFINITE (but for a signal, as every pause)."""
    _run(_pause, _whole(ms, "ms", 0, LONGEST_MS))


def set_volume(percent):
    """The level of this process's later tones, 0 to 100 percent of the usual one (the default,
    about half of full scale), as a factor on the amplitude. ValueError outside 0 to 100."""
    if _set_volume(_whole(percent, "percent", 0, _HIGHEST_VOLUME_PERCENT)) == 0:
        raise ValueError(f"percent must be in 0 thru {_HIGHEST_VOLUME_PERCENT}")


def set_output(name=None):
    """The output this process's later tones play on: an ALSA output, "default", "hw:1",
    "plughw:CARD=Headphones,DEV=0", a name of the user's ALSA configuration; or the PC speaker,
    "pcspkr" or its input device's path, "/dev/input/by-path/platform-pcspkr-event-spkr"; None or
    "" for the library's own choice (the sound server ALSA's default leads to, else that default,
    else the PC speaker where no ALSA output opens). A name only
    selects an output: ValueError for one the library does not take (more than 127 characters;
    quotes, braces, blanks, slashes or other marks, a NUL among them; or ALSA's plugins that write
    files, run programs or load code, such as file and tee; see <tonebeep/tonebeep.h>). A name that
    names no output makes the next tone raise ToneError with code NO_DEVICE."""
    if name is None:
        name = ""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str or None, not {type(name).__name__}")
    # ctypes would pass a name cut at its first NUL.
    if not name.isascii() or "\0" in name or _set_output(name.encode("ascii")) == 0:
        raise ValueError(f"{name[:64]!r} is no output name the library takes (such as "
                         f"hw:1, plughw:CARD=PCH,DEV=0 or pcspkr, at most {_LONGEST_OUTPUT_NAME} "
                         "characters, no plugin that writes files or runs programs)")


_SOUND_FLAGS = SOUND_ASYNC | SOUND_LOOP | SOUND_NOSTOP


def _sound_flags(flags):
    flags = _whole(flags, "flags", 0, _SOUND_FLAGS)
    if flags & SOUND_LOOP and not flags & SOUND_ASYNC:
        raise ValueError("SOUND_LOOP plays only with SOUND_ASYNC")
    return flags


def _play(call, *arguments):
    failure = _run(_checked, call, *arguments)
    if failure is not None:
        raise ToneError(*failure)


def play_file(path, flags=0):
    """Plays a sound file (WAV, FLAC, Ogg Vorbis) on the tones' output and at their volume.

    `flags`: 0, or SOUND_ASYNC (return as it starts), SOUND_LOOP (with SOUND_ASYNC: until
    stopped), SOUND_NOSTOP (fail with code BUSY where a sound plays, rather than stop it), or-ed.
    Without SOUND_ASYNC it returns once the sound has been heard, or stopped (stop_sound on
    another thread). ToneError with code NO_FILE, NOT_SOUND, BUSY and the tone's codes when it
    does not play; TypeError for a path that is no str, bytes or os.PathLike, ValueError for one
    with a NUL."""
    path = os.fsencode(path)
    if b"\0" in path:
        raise ValueError("embedded null character in path")
    _play(_play_file, path, _sound_flags(flags))


def play_memory(data, flags=0):
    """Plays a sound file's bytes (any bytes-like object), as play_file plays a file; the bytes
    are copied, so they may change once it returns."""
    view = memoryview(data).cast("B")
    # A buffer of at least one byte: the library takes no NULL, even for no bytes.
    buffer = (ctypes.c_char * max(1, len(view))).from_buffer_copy(view if len(view) else b"\0")
    _play(_play_memory, ctypes.cast(buffer, ctypes.c_void_p), len(view), _sound_flags(flags))


def play_event(name, flags=0):
    """Plays the desktop sound theme's sound for an event of the freedesktop sound naming, such as
    "bell", "dialog-warning" or "dialog-error", as play_file plays a file. ToneError with code
    NO_SOUND where no theme has one; ValueError for a name that is no such name."""
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if not name.isascii() or "\0" in name:
        raise ValueError(f"{name[:64]!r} is no event name")
    _play(_play_event, name.encode("ascii"), _sound_flags(flags))


def stop_sound():
    """Stops the sound this process plays, on whichever thread it was started; nothing playing,
    it does nothing."""
    _stop_sound()


def library_version():
    """The version of the libtonebeep loaded, as "MAJOR.MINOR.PATCH"."""
    version = _version()
    return f"{version // 10000}.{version // 100 % 100}.{version % 100}"
