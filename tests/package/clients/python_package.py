"""The installed Python package as its users call it: two tones 200 ms apart, the first through
tonebeep.tone, the second through tonebeep.winsound.Beep, after the checks that play nothing.

With --no-server (ALSA's default leading to no server): tone and winsound.Beep and MessageBeep
must raise the library's reason instead, and nothing else is played.

Exit status: 0 when all held; 1 with a line on standard output for each check that did not.
"""
import sys

import tonebeep
from tonebeep import winsound

failures = []


def expect(error, call, *arguments, holds=""):
    """`call(*arguments)` must raise `error`, its text holding `holds`."""
    try:
        call(*arguments)
    except error as raised:
        if holds not in str(raised):
            failures.append(f"{call.__name__}{arguments}: {error.__name__} says {raised!s}")
        return raised
    except Exception as raised:  # noqa: BLE001 (any other is the fault shown)
        failures.append(f"{call.__name__}{arguments} raised {type(raised).__name__}: {raised}")
        return None
    failures.append(f"{call.__name__}{arguments} raised no {error.__name__}")
    return None


if tonebeep.library_version() != "1.5.0":
    failures.append(f"the library is {tonebeep.library_version()}")

if sys.argv[1:] == ["--no-server"]:
    raised = expect(tonebeep.ToneError, tonebeep.tone, 440, 50, holds="no sound server or device")
    if raised is not None and raised.code != tonebeep.ToneError.NO_DEVICE:
        failures.append(f"tone on no server: code {raised.code}, not NO_DEVICE")
    expect(RuntimeError, winsound.Beep, 440, 50, holds="no sound server or device")
    expect(RuntimeError, winsound.MessageBeep, winsound.MB_ICONHAND)
else:
    # winsound's argument checks, before any sound.
    expect(ValueError, winsound.Beep, 36, 100, holds="37 thru 32767")
    expect(ValueError, winsound.Beep, 32768, 100, holds="37 thru 32767")
    expect(ValueError, winsound.Beep, 440, -1)
    expect(TypeError, winsound.Beep, 440.0, 100)
    expect(TypeError, winsound.MessageBeep, "MB_OK")
    expect(OverflowError, winsound.Beep, 2**31, 100)
    # A sound that is not there, with no default sound asked for, is a RuntimeError, as winsound's
    # failures are, saying why.
    expect(RuntimeError, winsound.PlaySound, "/nonexistent.wav",
           winsound.SND_FILENAME | winsound.SND_NODEFAULT, holds="No such file or directory")
    # Stopping PlaySound's sound with nothing playing does nothing, as winsound documents.
    try:
        winsound.PlaySound(None, winsound.SND_PURGE)
    except Exception as raised:  # noqa: BLE001 (any is the fault shown)
        failures.append(f"PlaySound(None, SND_PURGE) raised {type(raised).__name__}: {raised}")
    expect(TypeError, winsound.PlaySound, None, "SND_PURGE")
    # The library's own refusals, with its code and reason.
    raised = expect(tonebeep.ToneError, tonebeep.tone, 20, 100, holds="20 Hz is outside")
    if raised is not None and raised.code != tonebeep.ToneError.FREQUENCY:
        failures.append(f"tone(20, 100): code {raised.code}, not FREQUENCY")
    expect(ValueError, tonebeep.set_volume, 101)
    expect(ValueError, tonebeep.set_output, "hw:0\x1b[2J")
    expect(ValueError, tonebeep.set_output, "h" * 128)
    tonebeep.set_output("default")
    tonebeep.set_volume(100)
    # The two tones, recorded: 880 Hz, 50 ms, 1320 Hz.
    tonebeep.tone(880, 150)
    tonebeep.pause(50)
    winsound.Beep(1320, 150)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
