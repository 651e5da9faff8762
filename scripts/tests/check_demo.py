"""scripts/demo run from another directory than the clone, as a newcomer runs it.

  check_demo.py HELPER

The demo and demo-run are copied into a stand-in clone whose set-up only notes that it ran and
whose build holds the real voice helper, so that what the demo does with its arguments is seen
without building anything: paths are the caller's, and a wrong argument is refused before the
set-up.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("ORVIK_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
HELPER = None
USAGE = "usage: scripts/demo [--keep DIR] [MODEL [RECORDING]]"
SENTENCE = "open the calendar"


def silero_weights():
    cache = os.environ.get("ORVIK_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "orvik")
    return os.path.join(cache, "npm", "node_modules", "@ricky0123", "vad-web", "dist", "silero_vad_v5.onnx")


class DemoFromElsewhere(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvik-demo-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.clone = os.path.join(self.folder, "clone")
        self.caller = os.path.join(self.folder, "caller")
        os.makedirs(os.path.join(self.clone, "scripts"))
        os.makedirs(os.path.join(self.clone, "build", "bin"))
        os.makedirs(os.path.join(self.caller, "models"))
        for name in ("demo", "demo-run"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), os.path.join(self.clone, "scripts", name))
        self.marker = os.path.join(self.clone, "setup-ran")
        setup = os.path.join(self.clone, "scripts", "setup")
        with open(setup, "w") as f:
            f.write(f"#!/bin/sh\necho 'setup: nothing to do'\ntouch '{self.marker}'\n")
        os.chmod(setup, 0o755)
        os.symlink(HELPER, os.path.join(self.clone, "build", "bin", "orvik-voice"))
        os.symlink(os.path.join(SOURCE, "transcribe"), os.path.join(self.clone, "transcribe"))

    def demo(self, args, script="demo"):
        env = dict(os.environ)
        env.pop("ORVIK_VOICE_BIN", None)
        env["ALSA_CONFIG_PATH"] = os.path.join(self.folder, "no-devices.conf")
        with open(env["ALSA_CONFIG_PATH"], "w") as f:
            f.write("# no sound devices\n")
        return subprocess.run([os.path.join(self.clone, "scripts", script), *args], cwd=self.caller, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)

    def test_wrong_arguments_are_refused_before_the_set_up(self):
        cases = [
            # script, arguments, exit status, what it says on standard error, whether the usage follows
            ("demo", ["--bogus"], 2, "demo: unknown option --bogus", True),
            ("demo", ["models/m.gguf", "--bogus"], 2, "demo: unknown option --bogus", True),
            ("demo", ["--keep"], 2, "demo: --keep needs a folder", True),
            ("demo", ["a", "b", "c"], 2, "demo: too many arguments", True),
            ("demo", ["models/missing.gguf"], 1, "demo: no such file: models/missing.gguf", False),
            ("demo-run", ["--bogus"], 2, "demo: unknown option --bogus", True),
        ]
        with open(os.path.join(self.caller, "models", "m.gguf"), "w") as f:
            f.write("a file that is there")
        for script, args, status, said, usage in cases:
            with self.subTest(script=script, args=args):
                done = self.demo(args, script)
                self.assertEqual(done.returncode, status, done.stderr)
                expected = said + "\n" + (USAGE + "\n" if usage else "")
                self.assertEqual(done.stderr, expected)
                self.assertEqual(done.stdout, "")
                self.assertFalse(os.path.exists(self.marker))

    def test_model_recording_and_keep_are_the_callers_paths(self):
        if not os.path.exists(silero_weights()):
            self.skipTest(f"the published voice-activity weights are missing ({silero_weights()})")
        shutil.copy(os.path.join(SOURCE, "models", "grammar", "medasr-grammar.gguf"),
                    os.path.join(self.caller, "models", "grammar.gguf"))
        raw = os.path.join(self.folder, "raw.wav")
        subprocess.run(["espeak-ng", "-w", raw, SENTENCE], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", os.path.join(self.caller, "said.wav"),
                        "pad", "0.5", "1.0"], check=True)
        done = self.demo(["--keep", "kept", "models/grammar.gguf", "said.wav"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(os.path.exists(self.marker))
        self.assertIn(f"demo: recording: {os.path.join(self.caller, 'said.wav')}\n", done.stdout)
        self.assertIn(f"demo: recognition model: {os.path.join(self.caller, 'models', 'grammar.gguf')}\n",
                      done.stdout)
        self.assertIn("demo: final text (stopped): ", done.stdout)
        kept = os.path.join(self.caller, "kept", "silero_vad.gguf")
        self.assertIn(f"demo: kept {kept}\n", done.stdout)
        self.assertTrue(os.path.isfile(kept))
        self.assertFalse(os.path.exists(os.path.join(self.clone, "kept")))


if __name__ == "__main__":
    HELPER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
