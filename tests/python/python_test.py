"""The Python package from the source tree over the library of the build tree, with ALSA's default
output on a file plugin over a null sink (so what is played lands in a capture file):

- a name that would carry configuration or reach a plugin that writes a file or runs a program
  raises ValueError, and nothing is written and no command runs;
- winsound.Beep takes a pitch above half the output's rate in silence, for its time, and returns;
- a signal during a tone or a pause raises KeyboardInterrupt (or the exception of the program's
  own handler) within 300 ms, judged on the monotonic clock both processes share, and the tone
  stops being played: the capture stops growing.

Usage: python_test.py   (PYTHONPATH names the package's folder, LD_LIBRARY_PATH the library's)
"""
import os
import pathlib
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

# What a signal may take to reach the caller as an exception.
LONGEST_REACTION_S = 0.3


class Rig:
    """A folder with the ALSA configuration whose default output is a capture file."""

    def __init__(self):
        self._folder = tempfile.TemporaryDirectory(prefix="tonebeep-python-")
        self.path = pathlib.Path(self._folder.name)
        self.capture = self.path / "capture.raw"
        config = self.path / "asound.conf"
        config.write_text(f'pcm.!default {{ type file; slave.pcm "null_sink"; '
                          f'file "{self.capture}"; format "raw" }}\n'
                          'pcm.null_sink { type null }\n')
        self.env = dict(os.environ, ALSA_CONFIG_PATH=f"/usr/share/alsa/alsa.conf:{config}")

    def close(self):
        self._folder.cleanup()


class OutputNames(unittest.TestCase):
    def test_hostile_names_raise_value_error_and_nothing_is_written_or_run(self):
        rig = Rig()
        self.addCleanup(rig.close)
        folder = rig.path
        names = [
            f"file:'|touch {folder}/ran'",
            f"file:{folder}/precious.txt",
            "file:relative.raw",
            f"tee:default,'{folder}/tee.raw',raw",
            f'plug:{{SLAVE "file:{folder}/nested.raw"}}',
            "plug:SLAVE=tee",
            f"default\0file:{folder}/after-nul.raw",
            "hw:0\x1b[2J",
            "h" * 128,
        ]
        (folder / "precious.txt").write_text("precious\n")
        script = textwrap.dedent(f"""
            import sys, tonebeep
            failures = []
            for name in {names!r}:
                try:
                    tonebeep.set_output(name)
                except ValueError:
                    continue
                failures.append(name)
            tonebeep.set_output("default")
            tonebeep.tone(440, 20)  # on the default: the capture shows a tone was played
            print(failures)
        """)
        done = subprocess.run([sys.executable, "-c", script], env=rig.env, cwd=folder,
                              capture_output=True, text=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "[]", "names taken")
        time.sleep(0.1)  # a command it had started would have run by now
        left = sorted(entry.name for entry in folder.iterdir())
        self.assertEqual(left, ["asound.conf", "capture.raw", "precious.txt"])
        self.assertEqual((folder / "precious.txt").read_text(), "precious\n")


class WholeRange(unittest.TestCase):
    def test_winsound_beep_takes_a_pitch_the_device_cannot_carry_in_silence(self):
        # The output runs at 48 kHz: 32767 Hz cannot sound there. winsound.Beep is valid over 37
        # thru 32767 whatever the device, so it takes the tone's time and returns; the package's
        # own tone says why nothing was heard.
        rig = Rig()
        self.addCleanup(rig.close)
        script = textwrap.dedent("""
            import time, tonebeep
            from tonebeep import winsound
            started = time.monotonic()
            winsound.Beep(32767, 200)
            print(round((time.monotonic() - started) * 1000))
            try:
                tonebeep.tone(32767, 50)
            except tonebeep.ToneError as error:
                print(error.code == tonebeep.ToneError.UNRENDERABLE)
            else:
                print("played")
        """)
        done = subprocess.run([sys.executable, "-c", script], env=rig.env, capture_output=True,
                              text=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        took_ms, unrenderable = done.stdout.split()
        self.assertGreaterEqual(int(took_ms), 200, "Beep returned before the tone's time")
        self.assertEqual(unrenderable, "True", "tonebeep.tone(32767, 50) did not say why")


# Each case: the call a child makes, the signal sent to it once its call is under way, what the
# child must catch, and whether a tone is sounding then (and must stop).
INTERRUPTED_CALLS = {
    "tone": ("tonebeep.tone(440, 5000)", signal.SIGINT, "KeyboardInterrupt", True),
    "winsound_beep": ("winsound.Beep(440, 5000)", signal.SIGINT, "KeyboardInterrupt", True),
    "own_handler": ("tonebeep.tone(440, 5000)", signal.SIGUSR1, "Stopped", True),
    "pause": ("tonebeep.tone(440, 100); tonebeep.pause(3000)", signal.SIGINT,
              "KeyboardInterrupt", False),
    "pause_infinite": ("tonebeep.pause(0xFFFFFFFF)", signal.SIGINT, "KeyboardInterrupt", False),
}

CHILD = textwrap.dedent("""
    import signal, sys, time
    import tonebeep
    from tonebeep import winsound

    class Stopped(Exception):
        pass

    def stop(number, frame):
        raise Stopped()

    signal.signal(signal.SIGUSR1, stop)
    print("ready", flush=True)
    try:
        {call}
    except BaseException as raised:
        print(type(raised).__name__, time.monotonic(), flush=True)
    else:
        print("returned", time.monotonic(), flush=True)
""")


class Interruption(unittest.TestCase):
    def test_a_signal_reaches_the_caller_at_once_and_the_tone_is_cut(self):
        for name, (call, number, expected, sounding) in INTERRUPTED_CALLS.items():
            with self.subTest(name):
                self.interrupt(call, number, expected, sounding)

    def interrupt(self, call, number, expected, sounding):
        rig = Rig()
        self.addCleanup(rig.close)
        child = subprocess.Popen([sys.executable, "-c", CHILD.format(call=call)], env=rig.env,
                                 stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(child.stdout.readline().strip(), "ready")
            time.sleep(1.0)  # well into the tone or the pause
            sent_at = time.monotonic()
            child.send_signal(number)
            # A call that never returns must not hold the test up.
            answered, _, _ = select.select([child.stdout], [], [], 10)
            said = child.stdout.readline().split() if answered else ["nothing"]
            # The capture once the stream is closed (ALSA's file plugin writes what it holds as
            # it closes), and a second later, when a tone not cut would still be playing.
            time.sleep(0.5)
            played = rig.capture.stat().st_size if rig.capture.exists() else 0
            time.sleep(1.0)
            played_later = rig.capture.stat().st_size if rig.capture.exists() else 0
            self.assertEqual(child.wait(timeout=10), 0)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        self.assertEqual(said[:1], [expected], f"the child said {said}")
        reaction = float(said[1]) - sent_at
        self.assertLess(reaction, LONGEST_REACTION_S, f"the signal took {reaction:.3f} s")
        if sounding:
            # Nothing more is played once the call is cut, where the tone had 4 s to go. (After
            # a pause, the idle stream may go on with silence until it closes.)
            self.assertGreater(played, 0, "no tone was played: the capture shows nothing")
            self.assertEqual(played_later, played, "the tone went on after the signal")


if __name__ == "__main__":
    unittest.main()
