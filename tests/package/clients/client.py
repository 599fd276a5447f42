"""A Python script that loads the installed libtonebeep with ctypes: two tones 200 ms apart.

Exit status: 0 when both played, 1 when one did not, 3 when the library is not version 1.
"""
import ctypes
import sys

tonebeep = ctypes.CDLL("libtonebeep.so.1")
tonebeep.tonebeep_tone.argtypes = [ctypes.c_uint32, ctypes.c_uint32]
tonebeep.tonebeep_tone.restype = ctypes.c_int32
tonebeep.tonebeep_pause.argtypes = [ctypes.c_uint32]
tonebeep.tonebeep_pause.restype = None
tonebeep.tonebeep_version.argtypes = []
tonebeep.tonebeep_version.restype = ctypes.c_uint32

if tonebeep.tonebeep_version() // 10000 != 1:
    sys.exit(3)
first = tonebeep.tonebeep_tone(880, 150)
tonebeep.tonebeep_pause(50)
second = tonebeep.tonebeep_tone(1320, 150)
sys.exit(0 if first and second else 1)
