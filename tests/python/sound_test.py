"""winsound.PlaySound over the library of the build tree, with ALSA's default output on a file
plugin over a null sink, so that what is played lands in a capture file (16-bit mono, 48 kHz):

- a WAV file, the same bytes from memory, and a system sound's alias with a sound theme
  installed (a folder of the test's own on XDG_DATA_DIRS, and the system's own, Debian's
  sound-theme-freedesktop) and without one, are each heard as they should be: pitch, length and
  level;
- an asynchronous looped sound returns at once, plays on without a gap and stops when purged a
  second later; a purge with nothing playing returns at once and plays nothing;
- the bad inputs raise what winsound raises, and nothing plays;
- a 1 GB file plays from a worker whose memory stays small.

Usage: sound_test.py   (PYTHONPATH names the package's folder, LD_LIBRARY_PATH the library's)
"""
import array
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
import uuid
import wave

OUTPUT_RATE_HZ = 48000
# A sample above this is sound; the fixtures and the stand-in tones are far louder.
SILENT = 300
# The system's sound theme, where Debian's sound-theme-freedesktop is installed.
SYSTEM_WARNING = pathlib.Path("/usr/share/sounds/freedesktop/stereo/dialog-warning.oga")


def write_wav(path, frequency_hz, seconds, rate_hz=44100, channels=2, amplitude=0.5,
              pad_to_bytes=None):
    """A 16-bit WAV of a sine; with `pad_to_bytes`, its header claims that much data, and the
    file holds it as a hole of silence after the sine (sparse: it costs no disk)."""
    count = int(rate_hz * seconds)
    samples = array.array("h")
    for i in range(count):
        value = round(32767 * amplitude * math.sin(2 * math.pi * frequency_hz * i / rate_hz))
        samples.extend([value] * channels)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate_hz)
        out.writeframes(samples.tobytes())
    if pad_to_bytes is not None:
        with open(path, "r+b") as file:
            file.seek(4)
            file.write((36 + pad_to_bytes).to_bytes(4, "little"))
            file.seek(40)
            file.write(pad_to_bytes.to_bytes(4, "little"))
            file.truncate(44 + pad_to_bytes)


def sounding_spans(samples):
    """(first, last) sample of each run of sound, runs less than 5 ms apart joined."""
    spans = []
    gap = OUTPUT_RATE_HZ // 200
    for i, value in enumerate(samples):
        if abs(value) > SILENT:
            if spans and i - spans[-1][1] <= gap:
                spans[-1][1] = i
            else:
                spans.append([i, i])
    return [tuple(span) for span in spans]


def sounding_s(samples):
    """From the first sound to the last, in seconds."""
    spans = sounding_spans(samples)
    return (spans[-1][1] - spans[0][0]) / OUTPUT_RATE_HZ if spans else 0


def pitch_hz(samples):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return crossings * OUTPUT_RATE_HZ / len(samples)


def peak(samples):
    return max(abs(value) for value in samples) / 32768


class Rig:
    """A folder with the ALSA configuration whose default output is a capture file, and a sound
    theme folder of its own on XDG_DATA_DIRS (empty until a test puts a theme in it)."""

    def __init__(self, test, system_themes=False):
        folder = tempfile.TemporaryDirectory(prefix="tonebeep-sound-")
        test.addCleanup(folder.cleanup)
        self.path = pathlib.Path(folder.name)
        self.capture = self.path / "capture.raw"
        config = self.path / "asound.conf"
        config.write_text(f'pcm.!default {{ type file; slave.pcm "null_sink"; '
                          f'file "{self.capture}"; format "raw" }}\n'
                          'pcm.null_sink { type null }\n')
        (self.path / "data").mkdir()
        self.mark = uuid.uuid4().hex
        data_dirs = "/usr/local/share:/usr/share" if system_themes else str(self.path / "data")
        self.env = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{config}",
                        XDG_DATA_DIRS=data_dirs,
                        XDG_DATA_HOME=str(self.path / "home"),
                        XDG_CONFIG_HOME=str(self.path / "config"),
                        TONEBEEP_TEST_MARK=self.mark)

    def install_theme(self, event, frequency_hz):
        theme = self.path / "data" / "sounds" / "freedesktop"
        (theme / "stereo").mkdir(parents=True, exist_ok=True)
        (theme / "index.theme").write_text(
            "[Sound Theme]\nName=Test\nDirectories=stereo\n\n[stereo]\nOutputProfile=stereo\n")
        write_wav(theme / "stereo" / f"{event}.wav", frequency_hz, 0.25)

    def run(self, script):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=self.env,
                              cwd=self.path, capture_output=True, text=True, timeout=60,
                              check=False)
        return done

    def heard(self):
        if not self.capture.exists():
            return array.array("h")
        samples = array.array("h")
        samples.frombytes(self.capture.read_bytes())
        return samples


class Recordings(unittest.TestCase):
    def assert_sine(self, samples, frequency_hz, seconds, level):
        spans = sounding_spans(samples)
        self.assertEqual(len(spans), 1, f"heard {spans}")
        first, last = spans[0]
        sound = samples[first:last + 1]
        self.assertAlmostEqual(len(sound) / OUTPUT_RATE_HZ, seconds, delta=0.005)
        self.assertAlmostEqual(pitch_hz(sound), frequency_hz, delta=frequency_hz * 0.01)
        self.assertAlmostEqual(peak(sound), level, delta=0.02)

    def test_a_file_and_its_bytes_from_memory_sound_alike(self):
        cases = {
            "file": 'winsound.PlaySound("tone.wav", winsound.SND_FILENAME)',
            "memory": 'winsound.PlaySound(open("tone.wav", "rb").read(), winsound.SND_MEMORY)',
            "pathlike": 'winsound.PlaySound(pathlib.Path("tone.wav"), 0)',
        }
        for name, call in cases.items():
            with self.subTest(name):
                rig = Rig(self)
                write_wav(rig.path / "tone.wav", 1000, 0.4)
                done = rig.run(f"import pathlib\nfrom tonebeep import winsound\n{call}\n")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_sine(rig.heard(), 1000, 0.4, 0.5)

    def test_an_alias_plays_the_themes_sound_or_its_tones_without_one(self):
        for themed in (True, False):
            with self.subTest(themed=themed):
                rig = Rig(self)
                if themed:
                    rig.install_theme("dialog-warning", 660)
                done = rig.run("""
                    from tonebeep import winsound
                    winsound.PlaySound("SystemExclamation", winsound.SND_ALIAS)
                """)
                self.assertEqual(done.returncode, 0, done.stderr)
                samples = rig.heard()
                if themed:
                    self.assert_sine(samples, 660, 0.25, 0.5)
                    continue
                # MessageBeep's tones for an exclamation: 988 Hz twice, 100 ms each.
                spans = sounding_spans(samples)
                self.assertEqual(len(spans), 2, f"heard {spans}")
                for first, last in spans:
                    self.assertAlmostEqual((last - first + 1) / OUTPUT_RATE_HZ, 0.1, delta=0.006)
                    self.assertAlmostEqual(pitch_hz(samples[first:last + 1]), 988, delta=10)

    @unittest.skipUnless(SYSTEM_WARNING.exists() and shutil.which("sox"),
                         "needs sound-theme-freedesktop and sox")
    def test_an_alias_plays_the_installed_themes_sound(self):
        rig = Rig(self, system_themes=True)
        done = rig.run("""
            from tonebeep import winsound
            winsound.PlaySound("SystemExclamation", winsound.SND_ALIAS)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The theme's Ogg Vorbis file as the output has it, by sox: the same span and level.
        expected = array.array("h")
        expected.frombytes(subprocess.run(
            ["sox", str(SYSTEM_WARNING), "-r", str(OUTPUT_RATE_HZ), "-c", "1", "-b", "16",
             "-e", "signed", "-t", "raw", "-"], capture_output=True, check=True).stdout)
        heard = rig.heard()
        self.assertAlmostEqual(sounding_s(heard), sounding_s(expected), delta=0.003)
        self.assertAlmostEqual(peak(heard), peak(expected), delta=0.02)

    def test_a_looped_sound_plays_on_without_a_gap_until_purged(self):
        rig = Rig(self)
        # 0.1 s of a whole number of periods: each time through joins the next without a seam.
        write_wav(rig.path / "loop.wav", 500, 0.1)
        done = rig.run("""
            import time
            from tonebeep import winsound
            started = time.monotonic()
            winsound.PlaySound("loop.wav", winsound.SND_FILENAME | winsound.SND_ASYNC |
                               winsound.SND_LOOP)
            print(time.monotonic() - started)
            time.sleep(1.0)
            winsound.PlaySound(None, winsound.SND_PURGE)
            time.sleep(0.5)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLess(float(done.stdout), 0.3, "SND_ASYNC did not return as the sound started")
        spans = sounding_spans(rig.heard())
        self.assertEqual(len(spans), 1, f"the loop broke up: {spans}")
        first, last = spans[0]
        # A second, and what the stream held ahead of the listener when it was cut.
        self.assertGreaterEqual((last - first) / OUTPUT_RATE_HZ, 0.9)
        self.assertLessEqual((last - first) / OUTPUT_RATE_HZ, 1.5)

    def test_a_purge_with_nothing_playing_returns_and_plays_nothing(self):
        rig = Rig(self)
        done = rig.run("""
            import time
            from tonebeep import winsound
            started = time.monotonic()
            winsound.PlaySound(None, winsound.SND_PURGE)
            winsound.PlaySound(sound=None, flags=0)
            print(time.monotonic() - started)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLess(float(done.stdout), 0.05)
        self.assertEqual(sounding_spans(rig.heard()), [])


# What winsound raises for bad input, each before anything plays.
BAD_INPUTS = {
    "bytes_as_name": ('b"tone.wav"', "winsound.SND_FILENAME", "TypeError"),
    "number_as_name": ("42", "0", "TypeError"),
    "nul_in_name": ('"tone\\0.wav"', "winsound.SND_FILENAME", "ValueError"),
    "str_as_memory": ('"tone.wav"', "winsound.SND_MEMORY", "TypeError"),
    "async_memory": ('open("tone.wav", "rb").read()', "winsound.SND_MEMORY | winsound.SND_ASYNC",
                     "RuntimeError"),
    "flags_not_int": ('"tone.wav"', '"1"', "TypeError"),
    "missing_nodefault": ('"missing.wav"', "winsound.SND_FILENAME | winsound.SND_NODEFAULT",
                          "RuntimeError"),
    "not_a_sound_nodefault": ('"asound.conf"', "winsound.SND_FILENAME | winsound.SND_NODEFAULT",
                              "RuntimeError"),
    "unknown_alias_nodefault": ('"NoSuchSound"', "winsound.SND_ALIAS | winsound.SND_NODEFAULT",
                                "RuntimeError"),
    "loop_not_async": ('"tone.wav"', "winsound.SND_FILENAME | winsound.SND_LOOP",
                       "RuntimeError"),
}


class BadInput(unittest.TestCase):
    def test_bad_input_raises_as_winsound_and_plays_nothing(self):
        rig = Rig(self)
        write_wav(rig.path / "tone.wav", 1000, 0.1)
        calls = "\n".join(f"""
try:
    winsound.PlaySound({sound}, {flags})
    print({name!r}, "returned")
except Exception as raised:
    print({name!r}, "RuntimeError" if isinstance(raised, RuntimeError) else
          type(raised).__name__)""" for name, (sound, flags, _) in BAD_INPUTS.items())
        done = rig.run("from tonebeep import winsound\n" + calls)
        self.assertEqual(done.returncode, 0, done.stderr)
        raised = dict(line.split() for line in done.stdout.splitlines())
        self.assertEqual(raised, {name: case[2] for name, case in BAD_INPUTS.items()})
        self.assertEqual(sounding_spans(rig.heard()), [])

    def test_a_missing_file_plays_the_default_sound(self):
        rig = Rig(self)
        rig.install_theme("bell", 1500)
        done = rig.run("""
            from tonebeep import winsound
            winsound.PlaySound("missing.wav", winsound.SND_FILENAME)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        spans = sounding_spans(rig.heard())
        self.assertEqual(len(spans), 1, f"heard {spans}")
        first, last = spans[0]
        self.assertAlmostEqual(pitch_hz(rig.heard()[first:last + 1]), 1500, delta=15)

    def test_nostop_refuses_while_a_sound_plays(self):
        rig = Rig(self)
        write_wav(rig.path / "tone.wav", 1000, 0.2)
        done = rig.run("""
            from tonebeep import winsound
            winsound.PlaySound("tone.wav", winsound.SND_ASYNC | winsound.SND_LOOP)
            try:
                winsound.PlaySound("tone.wav", winsound.SND_NOSTOP)
            except RuntimeError:
                print("refused")
            winsound.PlaySound(None, 0)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "refused")


class Memory(unittest.TestCase):
    def test_a_1_gb_file_plays_in_little_memory(self):
        rig = Rig(self)
        write_wav(rig.path / "huge.wav", 1000, 0.5, pad_to_bytes=1 << 30)
        done = rig.run(f"""
            import os, pathlib, time
            from tonebeep import winsound
            winsound.PlaySound("huge.wav", winsound.SND_FILENAME | winsound.SND_ASYNC)
            time.sleep(1.5)
            # The worker, by the mark it carries in its environment.
            for entry in pathlib.Path("/proc").iterdir():
                try:
                    if b"TONEBEEP_TEST_MARK={rig.mark}" in (entry / "environ").read_bytes():
                        if (entry / "comm").read_text().strip() == "tonebeep-worker":
                            status = (entry / "status").read_text()
                            print(next(line.split()[1] for line in status.splitlines()
                                       if line.startswith("VmHWM:")))
                except OSError:
                    pass
            winsound.PlaySound(None, winsound.SND_PURGE)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.split()), 1, f"workers found: {done.stdout!r}")
        # Its peak, in KiB: the whole file would be a million of them.
        self.assertLess(int(done.stdout), 48 * 1024)
        spans = sounding_spans(rig.heard())
        self.assertEqual(len(spans), 1, f"heard {spans}")


if __name__ == "__main__":
    unittest.main()
