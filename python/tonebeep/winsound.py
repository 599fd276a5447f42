"""winsound's Beep, MessageBeep and PlaySound on Linux, through libtonebeep, for code written
for Windows.

    from tonebeep import winsound   # where the code had: import winsound
    winsound.Beep(440, 200)
    winsound.MessageBeep(winsound.MB_ICONEXCLAMATION)
    winsound.PlaySound("alert.wav", winsound.SND_FILENAME | winsound.SND_ASYNC)
    winsound.PlaySound("SystemExclamation", winsound.SND_ALIAS)

Each takes what winsound's takes and raises what it raises: TypeError for an argument of the
wrong type, ValueError for a frequency outside 37 thru 32767 or a name with a NUL, RuntimeError
when the sound cannot play (a tonebeep.ToneError, which is one, with the library's code and
reason). PlaySound plays WAV, FLAC and Ogg Vorbis files and bytes; the system's sounds are the
desktop sound theme's (Debian's sound-theme-freedesktop): SystemAsterisk is its
dialog-information, SystemExclamation dialog-warning, SystemHand dialog-error, SystemQuestion
dialog-question, SystemExit service-logout, SystemStart service-login, SystemDefault and .Default
bell, and MessageBeep plays the same for its kinds. Where no theme has the sound, each plays the
short tones MessageBeep has for it. Everything plays on the sound card, as every tone here.
"""

import functools
import io
import math
import operator
import os
import wave

import tonebeep

__all__ = [
    "Beep", "MessageBeep", "PlaySound",
    "MB_OK", "MB_ICONASTERISK", "MB_ICONEXCLAMATION", "MB_ICONHAND", "MB_ICONQUESTION",
    "MB_ICONINFORMATION", "MB_ICONWARNING", "MB_ICONERROR", "MB_ICONSTOP",
    "SND_FILENAME", "SND_ALIAS", "SND_LOOP", "SND_MEMORY", "SND_PURGE", "SND_ASYNC",
    "SND_NODEFAULT", "SND_NOSTOP", "SND_NOWAIT", "SND_APPLICATION", "SND_SYNC", "SND_SENTRY",
    "SND_SYSTEM",
]

# MessageBeep's kinds, with winsound's values (the Windows API's), and the simple beep (-1).
MB_OK = 0x00000000
MB_ICONHAND = MB_ICONERROR = MB_ICONSTOP = 0x00000010
MB_ICONQUESTION = 0x00000020
MB_ICONEXCLAMATION = MB_ICONWARNING = 0x00000030
MB_ICONASTERISK = MB_ICONINFORMATION = 0x00000040
_SIMPLE_BEEP = 0xFFFFFFFF

# PlaySound's flags, with winsound's values.
SND_ASYNC = 0x0001
SND_NODEFAULT = 0x0002
SND_MEMORY = 0x0004
SND_LOOP = 0x0008
SND_NOSTOP = 0x0010
SND_PURGE = 0x0040
SND_APPLICATION = 0x0080
SND_NOWAIT = 0x00002000
SND_ALIAS = 0x00010000
SND_FILENAME = 0x00020000
# Newer winsound's: the default, and two that change nothing here (the stream is already a
# system sound's, an event, to a desktop; there is no SoundSentry).
SND_SYNC = 0x0000
SND_SENTRY = 0x00080000
SND_SYSTEM = 0x00200000

# winsound's arguments are C ints.
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

# Each kind's tones: (frequency in Hz, length in ms, pause after in ms).
_MESSAGE_TONES = {
    MB_OK: ((880, 120, 0),),
    MB_ICONHAND: ((440, 150, 40), (330, 250, 0)),
    MB_ICONQUESTION: ((660, 100, 40), (880, 150, 0)),
    MB_ICONEXCLAMATION: ((988, 100, 40), (988, 100, 0)),
    MB_ICONASTERISK: ((1320, 150, 0),),
    _SIMPLE_BEEP: ((750, 150, 0),),
}


def _c_int(value, name):
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"'{type(value).__name__}' object cannot be interpreted as an integer "
                        f"({name})") from None
    if not _INT_MIN <= number <= _INT_MAX:
        raise OverflowError(f"Python int too large to convert to C int ({name})")
    return number


def Beep(frequency, duration):
    """Plays a tone of `frequency` hertz (37 thru 32767) for `duration` milliseconds, and returns
    once it has gone to the device. ValueError for a frequency outside the range or a negative
    duration, RuntimeError when it cannot play. A frequency the device cannot carry (above half
    its rate) takes its time in silence and returns, as the whole range is valid."""
    frequency = _c_int(frequency, "frequency")
    duration = _c_int(duration, "duration")
    if not tonebeep.LOWEST_FREQUENCY_HZ <= frequency <= tonebeep.HIGHEST_FREQUENCY_HZ:
        raise ValueError(f"frequency must be in {tonebeep.LOWEST_FREQUENCY_HZ} thru "
                         f"{tonebeep.HIGHEST_FREQUENCY_HZ}")
    # Windows reads a negative duration as a length of weeks; it is refused here instead.
    if duration < 0:
        raise ValueError("duration must not be negative")
    try:
        tonebeep.tone(frequency, duration)
    except tonebeep.ToneError as error:
        if error.code != tonebeep.ToneError.UNRENDERABLE:
            raise


# The theme's event for each kind of message (as Windows plays a system sound for each), and the
# system sounds' aliases, by their names in lower case (Windows takes them in any case), with the
# kind whose tones stand in where no theme has the sound.
_MESSAGE_EVENTS = {
    MB_OK: "bell",
    MB_ICONHAND: "dialog-error",
    MB_ICONQUESTION: "dialog-question",
    MB_ICONEXCLAMATION: "dialog-warning",
    MB_ICONASTERISK: "dialog-information",
}
_ALIASES = {
    "systemasterisk": ("dialog-information", MB_ICONASTERISK),
    "systemexclamation": ("dialog-warning", MB_ICONEXCLAMATION),
    "systemhand": ("dialog-error", MB_ICONHAND),
    "systemquestion": ("dialog-question", MB_ICONQUESTION),
    "systemexit": ("service-logout", MB_OK),
    "systemstart": ("service-login", MB_OK),
    "systemdefault": ("bell", MB_OK),
    ".default": ("bell", MB_OK),
}
_DEFAULT_SOUND = ".default"

# The stand-in tones as a sound file, for PlaySound: 16-bit mono at this rate, each tone faded in
# and out over the library's 5 ms, at its level (half of full scale).
_TONES_RATE_HZ = 48000
_TONES_EDGE_S = 0.005
_TONES_PEAK = 16384


@functools.cache
def _tones_as_wav(kind):
    frames = bytearray()
    for frequency, length, pause in _MESSAGE_TONES[kind]:
        count = _TONES_RATE_HZ * length // 1000
        edge = int(_TONES_RATE_HZ * _TONES_EDGE_S)
        for i in range(count):
            gain = min(1.0, i / edge, (count - 1 - i) / edge)
            sample = round(_TONES_PEAK * gain * math.sin(2 * math.pi * frequency * i / _TONES_RATE_HZ))
            frames += sample.to_bytes(2, "little", signed=True)
        frames += bytes(2 * (_TONES_RATE_HZ * pause // 1000))
    data = io.BytesIO()
    with wave.open(data, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(_TONES_RATE_HZ)
        out.writeframes(bytes(frames))
    return data.getvalue()


def _kind(type):
    kind = _c_int(type, "type") & 0xFFFFFFFF
    return kind if kind in _MESSAGE_TONES else MB_OK


def MessageBeep(type=MB_OK):
    """Plays the sound for a kind of message: MB_OK (the default), MB_ICONASTERISK,
    MB_ICONEXCLAMATION, MB_ICONHAND, MB_ICONQUESTION or -1 (a simple beep); a kind Windows does
    not know plays as MB_OK, as there. The kinds play the sound theme's sound for them (bell,
    dialog-information, dialog-warning, dialog-error, dialog-question), their tones where no
    theme has it; the simple beep is always its tone. Returns once it has been heard;
    RuntimeError when it cannot play."""
    kind = _kind(type)
    if kind in _MESSAGE_EVENTS:
        try:
            tonebeep.play_event(_MESSAGE_EVENTS[kind])
            return
        except tonebeep.ToneError as error:
            if error.code not in _NOT_FOUND:
                raise
    for frequency, length, pause in _MESSAGE_TONES[kind]:
        tonebeep.tone(frequency, length)
        if pause:
            tonebeep.pause(pause)


# The failures that make PlaySound play the default sound instead, unless SND_NODEFAULT.
_NOT_FOUND = (tonebeep.ToneError.NO_FILE, tonebeep.ToneError.NOT_SOUND,
              tonebeep.ToneError.NO_SOUND)


def _sound_name(sound):
    """A file's or an alias's name, as winsound takes it: a str or an os.PathLike."""
    if isinstance(sound, (bytes, bytearray, memoryview)) or not isinstance(sound, (str, os.PathLike)):
        raise TypeError(f"'sound' must be str, os.PathLike, or None, not '{type(sound).__name__}'")
    name = os.fspath(sound)
    if not isinstance(name, str):
        raise TypeError(f"'sound' must be str, os.PathLike, or None, not '{type(sound).__name__}'")
    if "\0" in name:
        raise ValueError("embedded null character")
    return name


def _play_alias(alias, play_flags, nodefault):
    """Plays a system sound: the theme's, else its tones (unless `nodefault`)."""
    event, kind = _ALIASES[alias]
    try:
        tonebeep.play_event(event, play_flags)
    except tonebeep.ToneError as error:
        if error.code not in _NOT_FOUND or nodefault:
            raise
        tonebeep.play_memory(_tones_as_wav(kind), play_flags)


def PlaySound(sound, flags):
    """Plays a sound as winsound.PlaySound does: `sound` a file's name (SND_FILENAME), a system
    sound's alias (SND_ALIAS: "SystemExclamation" and the like), a sound file's bytes
    (SND_MEMORY: a bytes-like object), or None; with neither SND_FILENAME nor SND_ALIAS, an alias
    where it is one, else a file. SND_ASYNC returns as the sound starts (not from memory:
    RuntimeError, as winsound), SND_LOOP with it plays it until stopped; a later PlaySound stops
    the sound playing, SND_NOSTOP fails (RuntimeError) instead while one plays; PlaySound(None,
    ...) and SND_PURGE stop it. A sound that cannot be found or played is replaced by the
    default sound (SystemDefault), unless SND_NODEFAULT: then RuntimeError. SND_NOWAIT is taken
    and changes nothing: nothing here waits for a busy device. SND_APPLICATION names an alias as
    SND_ALIAS does."""
    flags = _c_int(flags, "flags")
    if sound is None or flags & SND_PURGE:
        tonebeep.stop_sound()
        return
    play_flags = 0
    if flags & SND_ASYNC:
        play_flags |= tonebeep.SOUND_ASYNC
    if flags & SND_NOSTOP:
        play_flags |= tonebeep.SOUND_NOSTOP
    if flags & SND_LOOP:
        if not flags & SND_ASYNC:
            raise RuntimeError("Failed to play sound (SND_LOOP plays only with SND_ASYNC)")
        play_flags |= tonebeep.SOUND_LOOP
    nodefault = bool(flags & SND_NODEFAULT)
    try:
        if flags & SND_MEMORY:
            if flags & SND_ASYNC:
                raise RuntimeError("Cannot play asynchronously from memory")
            if isinstance(sound, str):
                raise TypeError("a bytes-like object is required, not 'str'")
            tonebeep.play_memory(sound, play_flags)
            return
        name = _sound_name(sound)
        alias = name.lower()
        as_alias = flags & (SND_ALIAS | SND_APPLICATION) or (not flags & SND_FILENAME
                                                              and alias in _ALIASES)
        if as_alias:
            if alias not in _ALIASES:
                if nodefault:
                    raise RuntimeError(f"Failed to play sound (no system sound {name[:64]!r})")
                alias = _DEFAULT_SOUND
            _play_alias(alias, play_flags, nodefault)
        else:
            tonebeep.play_file(name, play_flags)
    except tonebeep.ToneError as error:
        if error.code not in _NOT_FOUND or nodefault:
            raise
        _play_alias(_DEFAULT_SOUND, play_flags & ~tonebeep.SOUND_LOOP, False)
