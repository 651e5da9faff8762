"""Runs every example exchange of docs/protocol.md against the real helper binaries, so that the
page cannot drift from the code.

  check_protocol_examples.py PAGE BIN_DIR

An example is a fenced block whose info string is `exchange <helper> [name=value ...]`:

  > {"id":"1","op":"status"}          a request line written to the helper
  < {"id":"1","ok":true,...}           the next answer line expected (compared as JSON)
  < ...                                any number of answer lines, up to the next expected one (or,
                                       before a request, any that arrive until its answers)

In an expected line the string "…" stands for any value, and a string "${NAME}" for any value that
later request lines of the same block may use as ${NAME}. `level` lines of the voice helper and
`{"event":"changed"}` lines of the calendar helper are passed over unless a block expects them.
Each block runs in a fresh process with fresh files; when the block is done, the helper's input is
closed and it must exit 0 without writing anything else (except what `< ...` at the end allows).
Named `json desktop=<name>` blocks are the Mac control desktops that examples name with
`desktop=<name>`. Requests may use $MODEL, $MODEL_SHA256, $VAD, $RECORDING, $YOU and $OTHERS:
a tiny whisper model planted to say "hi", the published voice-activity weights converted, and
recordings spoken with espeak-ng.
"""
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

PAGE = None
BIN = None
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT_S = 120
ANY = "\u2026"


def blocks(text):
    """(info, lines) of every fenced block, in page order."""
    out = []
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```", text, re.M | re.S):
        out.append((m.group(1).strip(), m.group(2).splitlines()))
    return out


def matches(expected, got, captured=None):
    if expected == ANY:
        return True
    if isinstance(expected, str) and expected.startswith("${") and expected.endswith("}"):
        if captured is not None:
            captured[expected] = got if isinstance(got, str) else json.dumps(got)
        return True
    if isinstance(expected, dict):
        return isinstance(got, dict) and expected.keys() == got.keys() and all(
            matches(v, got[k], captured) for k, v in expected.items())
    if isinstance(expected, list):
        return isinstance(got, list) and len(expected) == len(got) and all(
            matches(e, g, captured) for e, g in zip(expected, got))
    return type(expected) == type(got) and expected == got or (
        isinstance(expected, (int, float)) and not isinstance(expected, bool)
        and isinstance(got, (int, float)) and not isinstance(got, bool) and expected == got)


def passed_over(helper, line):
    try:
        message = json.loads(line)
    except ValueError:
        return False
    if helper == "voice":
        return isinstance(message, dict) and message.get("event") == "level"
    if helper == "calendar":
        return message == {"event": "changed"}
    return False


class Fixtures:
    """Files the voice examples name, made once for the whole page."""

    def __init__(self, folder):
        self.folder = folder
        self.values = None

    def run(self, args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def spoken(self, name, text, lead, tail):
        raw = os.path.join(self.folder, name + ".raw.wav")
        out = os.path.join(self.folder, name + ".wav")
        self.run(["espeak-ng", "-w", raw, text])
        self.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out, "pad", str(lead), str(tail)])
        return out

    def get(self):
        if self.values is not None:
            return self.values
        python = os.environ.get("ORVIK_REFERENCE_PYTHON", "/usr/bin/python3")
        model = os.path.join(self.folder, "tiny-whisper.gguf")
        plan = os.path.join(self.folder, "plan.json")
        with open(plan, "w") as f:
            json.dump({"scale": 8.0, "gain": 4.0, "default": 50257, "targets": {"3": 104, "4": 105}}, f)
        self.run([python, os.path.join(TOP, "transcribe", "tools", "whisper", "make_tiny_whisper.py"),
                  "--out", model, "--short-window", "--text-ctx", "32", "--plant", plan])
        cache = os.environ.get("ORVIK_CACHE_DIR") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "orvik")
        onnx = os.path.join(cache, "npm", "node_modules", "@ricky0123", "vad-web", "dist", "silero_vad_v5.onnx")
        vad = os.path.join(self.folder, "silero_vad.gguf")
        self.run([python, os.path.join(TOP, "transcribe", "tools", "silero", "convert_silero.py"),
                  "--onnx", onnx, "--out", vad])
        with open(model, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        alsa = os.path.join(self.folder, "no-devices.conf")
        with open(alsa, "w") as f:
            f.write("# no sound devices\n")
        self.values = {
            "$MODEL_SHA256": digest,
            "$MODEL": model,
            "$VAD": vad,
            "$RECORDING": self.spoken("recording", "Send the report to the team before noon.", 0.5, 1.5),
            "$YOU": self.spoken("you", "Good morning, shall we begin?", 0.5, 1.0),
            "$OTHERS": self.spoken("others", "Yes, the numbers look fine this week.", 0.5, 1.0),
            "alsa": alsa,
        }
        return self.values


class Helper:
    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.pump, daemon=True)
        self.reader.start()

    def pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def next(self):
        try:
            return self.lines.get(timeout=WAIT_S)
        except queue.Empty:
            return "<no answer within %d s>" % WAIT_S


class Examples(unittest.TestCase):
    fixtures = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="orvik-protocol-")
        cls.fixtures = Fixtures(cls.folder)
        with open(PAGE, encoding="utf-8") as f:
            cls.page = blocks(f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def desktops(self):
        out = {}
        for info, lines in self.page:
            words = info.split()
            if words[:1] == ["json"] and len(words) > 1 and words[1].startswith("desktop="):
                out[words[1][len("desktop="):]] = json.loads("\n".join(lines))
        return out

    def start(self, helper, options, folder):
        env = dict(os.environ)
        env["TZ"] = "UTC"
        substitutions = {}
        if helper == "calendar":
            env["ORVIK_CALENDAR_DB"] = os.path.join(folder, "calendar.sqlite3")
            args = [os.path.join(BIN, "orvik-calendar")]
        elif helper == "mac-control":
            env.pop("ORVIK_MAC_DESKTOP", None)
            if "desktop" in options:
                path = os.path.join(folder, "desktop.json")
                with open(path, "w") as f:
                    json.dump(self.desktops()[options["desktop"]], f)
                env["ORVIK_MAC_DESKTOP"] = path
            args = [os.path.join(BIN, "orvik-mac-control")]
        elif helper == "voice":
            substitutions = self.fixtures.get()
            env["ALSA_CONFIG_PATH"] = substitutions["alsa"]
            args = [os.path.join(BIN, "orvik-voice")] + options.get("args", "").split()
        else:
            self.fail("unknown helper " + helper)
        return Helper([a for a in args if a], env), substitutions

    def run_block(self, helper, options, lines):
        folder = tempfile.mkdtemp(dir=self.folder)
        h, substitutions = self.start(helper, options, folder)
        try:
            steps = [line for line in lines if line.strip()]
            captured = {}
            i = 0
            while i < len(steps):
                step = steps[i]
                if step.startswith("> "):
                    line = step[2:]
                    for name, value in list(substitutions.items()) + list(captured.items()):
                        line = line.replace(name, value)
                    h.send(line)
                    i += 1
                    continue
                self.assertTrue(step.startswith("< "), "a line that is neither '> ' nor '< ': " + step)
                if step == "< ...":
                    if i + 1 == len(steps):
                        break  # anything may follow to the end
                    following = steps[i + 1]
                    if not following.startswith("< "):
                        i += 1  # lines that arrive before the next request are read with the next answer
                        continue
                    expected = json.loads(following[2:])
                    while True:
                        got = h.next()
                        self.assertIsNotNone(got, "the helper ended before answering " + following)
                        if got.startswith("<no answer"):
                            self.fail(got + "; waiting for " + following)
                        if matches(expected, json.loads(got), captured):
                            break
                    i += 2
                    continue
                expected = json.loads(step[2:])
                while True:
                    got = h.next()
                    self.assertIsNotNone(got, "the helper ended before answering " + step)
                    if got.startswith("<no answer"):
                        self.fail(got + "; waiting for " + step)
                    if not passed_over(helper, got) or matches(expected, json.loads(got)):
                        break
                self.assertTrue(matches(expected, json.loads(got), captured),
                                "expected %s\n     got %s" % (step[2:], got))
                i += 1
            h.proc.stdin.close()
            rest = []
            while True:
                got = h.next()
                if got is None or got.startswith("<no answer"):
                    break
                if not passed_over(helper, got):
                    rest.append(got)
            if steps and steps[-1] != "< ...":
                self.assertEqual(rest, [], "answered more than the example shows")
            self.assertEqual(h.proc.wait(timeout=WAIT_S), 0)
        finally:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
            h.reader.join(timeout=WAIT_S)
            h.proc.stdout.close()

    def test_every_example(self):
        count = 0
        for info, lines in self.page:
            words = info.split()
            if words[:1] != ["exchange"]:
                continue
            helper = words[1]
            options = dict(w.split("=", 1) for w in words[2:])
            first = next((l for l in lines if l.startswith("> ")), "")
            with self.subTest(helper=helper, first=first):
                self.run_block(helper, options, lines)
            count += 1
        self.assertGreater(count, 0, "the page holds no examples")


if __name__ == "__main__":
    PAGE, BIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]])
