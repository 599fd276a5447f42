"""winsound's Beep and MessageBeep on Linux, through libtonebeep, for code written for Windows.

    from tonebeep import winsound   # where the code had: import winsound
    winsound.Beep(440, 200)
    winsound.MessageBeep(winsound.MB_ICONEXCLAMATION)

Beep and MessageBeep take what winsound's take and raise what they raise: TypeError for an
argument that is no integer, ValueError for a frequency outside 37 thru 32767, RuntimeError when
the tone cannot play (a tonebeep.ToneError, which is one, with the library's code and reason).
MessageBeep plays a short tone or two for each kind of message, on the sound card as every tone
here. PlaySound, which plays sound files and the system's sounds, is not here: it raises
NotImplementedError (a RuntimeError too) saying so, rather than play nothing and return; only
PlaySound(None, flags), which stops what PlaySound plays, returns at once.
"""

import operator

import tonebeep

__all__ = [
    "Beep", "MessageBeep", "PlaySound",
    "MB_OK", "MB_ICONASTERISK", "MB_ICONEXCLAMATION", "MB_ICONHAND", "MB_ICONQUESTION",
    "MB_ICONINFORMATION", "MB_ICONWARNING", "MB_ICONERROR", "MB_ICONSTOP",
    "SND_FILENAME", "SND_ALIAS", "SND_LOOP", "SND_MEMORY", "SND_PURGE", "SND_ASYNC",
    "SND_NODEFAULT", "SND_NOSTOP", "SND_NOWAIT", "SND_APPLICATION",
]

# MessageBeep's kinds, with winsound's values (the Windows API's), and the simple beep (-1).
MB_OK = 0x00000000
MB_ICONHAND = MB_ICONERROR = MB_ICONSTOP = 0x00000010
MB_ICONQUESTION = 0x00000020
MB_ICONEXCLAMATION = MB_ICONWARNING = 0x00000030
MB_ICONASTERISK = MB_ICONINFORMATION = 0x00000040
_SIMPLE_BEEP = 0xFFFFFFFF

# PlaySound's flags, so that code naming them loads; PlaySound itself raises.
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


def MessageBeep(type=MB_OK):
    """Plays the sound for a kind of message: MB_OK (the default), MB_ICONASTERISK,
    MB_ICONEXCLAMATION, MB_ICONHAND, MB_ICONQUESTION or -1 (a simple beep); a kind Windows does
    not know plays as MB_OK, as there. RuntimeError when it cannot play."""
    kind = _c_int(type, "type") & 0xFFFFFFFF
    for frequency, length, pause in _MESSAGE_TONES.get(kind, _MESSAGE_TONES[MB_OK]):
        tonebeep.tone(frequency, length)
        if pause:
            tonebeep.pause(pause)


def PlaySound(sound, flags):
    """Not here: sound files and the system's sounds are winsound's alone. Raises
    NotImplementedError, a RuntimeError, as winsound.PlaySound raises RuntimeError when it cannot
    play. PlaySound(None, flags) stops what PlaySound plays: nothing here, so it returns."""
    _c_int(flags, "flags")
    if sound is None:
        return
    raise NotImplementedError("tonebeep.winsound plays tones only (Beep, MessageBeep); "
                              "PlaySound is not available on this system")
