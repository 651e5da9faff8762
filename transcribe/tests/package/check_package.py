"""Installs transcribe into a fresh prefix with `cmake --install`, then builds a small C program
outside the tree against it, once through pkg-config and once through find_package, and runs
both on a sentence spoken by espeak-ng, transcribed by the grammar model the repository ships.
The package hands a program no BLAS: a program that links OpenBLAS's threaded build for its own
products keeps it, and computes them beside the library's sessions."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

TOP = os.environ["ORVIK_SOURCE_DIR"]
BUILD = os.environ["ORVIK_BINARY_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CC = os.environ.get("CC", "cc")
ARCH = os.environ["TRANSCRIBE_ARCH"]
# Debian's two OpenBLAS builds: both name their library libopenblas.so.0.
SERIAL_BLAS = ["/usr/lib/%s/openblas-serial" % ARCH, "/usr/include/%s/openblas-serial" % ARCH]
THREADED_LIB = "/usr/lib/%s/openblas-pthread" % ARCH
THREADED_INCLUDE = "/usr/include/%s/openblas-pthread" % ARCH
# Where the system finds libopenblas.so.0 (Debian's alternatives pick the build it names).
SYSTEM_BLAS = "/usr/lib/%s/libopenblas.so.0" % ARCH
HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
MODEL = os.path.join(TOP, "models", "grammar", "medasr-grammar.gguf")
# A sentence of the model's grammar and a voice variant it never trained on (models/grammar/heldout.tsv).
SAID = "move my eleven pm meeting to the twenty seventh of april"
VOICE = ["-v", "gmw/en-GB-scotland+m3", "-s", "133", "-p", "72", "-g", "1"]
# A gigaam model whose decoder is large enough for a session to share it out over its threads.
GIGAAM_TOOL = os.path.join(TOP, "transcribe", "tools", "gigaam", "make_tiny_gigaam.py")
# Symbols a BLAS defines: the archive must need none of them.
BLAS_SYMBOL = re.compile(r"^cblas_|openblas")


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), done.returncode, done.stdout[-4000:]))
    return done.stdout


def word_errors(said, heard):
    """The fewest word substitutions, insertions and deletions between the two texts."""
    ref, hyp = said.split(), heard.split()
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        diag, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            diag, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diag + (r != h))
    return row[-1]


def riff(*chunks):
    """A RIFF/WAVE file of (id, body) chunks, odd bodies padded; sizes are the bodies' own."""
    body = b"WAVE"
    for name, data in chunks:
        body += name + struct.pack("<I", len(data)) + data + b"\0" * (len(data) % 2)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fmt(rate=16000, channels=1, bits=16, code=1):
    align = channels * bits // 8
    return b"fmt ", struct.pack("<HHIIHH", code, channels, rate, rate * align, align, bits)


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvik-package-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        cls.recording = None
        if shutil.which("espeak-ng") and shutil.which("sox"):
            raw = os.path.join(cls.work, "said.raw.wav")
            cls.recording = os.path.join(cls.work, "said.wav")
            run(["espeak-ng"] + VOICE + ["-w", raw, SAID])
            run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", cls.recording, "pad", "0.5", "0.5"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def installed(self):
        out = set()
        for folder, _, files in os.walk(self.prefix):
            for name in files:
                out.add(os.path.relpath(os.path.join(folder, name), self.prefix))
        return out

    def libdir(self):
        (archive,) = [f for f in self.installed() if f.endswith(".a")]
        return os.path.join(self.prefix, os.path.dirname(archive))

    def pkg_config_flags(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir(), "pkgconfig"))
        return run(["pkg-config", "--static", "--cflags", "--libs", "transcribe"], env=env).split()

    def built_with_pkg_config(self):
        program = os.path.join(self.work, "say-pkg-config")
        if not os.path.exists(program):
            run([CC, "-o", program, os.path.join(CONSUMER, "say.c")] + self.pkg_config_flags())
        return program

    def built_with_find_package(self, tree_name="consumer-build", cmake_args=()):
        tree = os.path.join(self.work, tree_name)
        program = os.path.join(tree, "say")
        if not os.path.exists(program):
            run([CMAKE, "-S", CONSUMER, "-B", tree, "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_PREFIX_PATH=" + self.prefix]
                + list(cmake_args))
            run([CMAKE, "--build", tree])
        return program

    def expect_heard(self, program, recording):
        if recording is None:
            self.skipTest("espeak-ng and sox are needed to make a spoken recording")
        heard = run([program, MODEL, recording])
        # The model hears this one exactly; the trained-model tests' bound (one word in ten may be
        # misheard) leaves room for another machine's rounding, and none for garbage.
        self.assertLessEqual(word_errors(SAID, heard) * 10, len(SAID.split()), "heard: " + heard)

    def test_the_prefix_holds_the_header_one_archive_and_both_package_files(self):
        files = self.installed()
        lib = os.path.relpath(self.libdir(), self.prefix)
        self.assertEqual(files, {
            "include/transcribe.h",
            lib + "/libtranscribe.a",
            lib + "/pkgconfig/transcribe.pc",
            lib + "/cmake/transcribe/transcribeConfig.cmake",
            lib + "/cmake/transcribe/transcribeConfigVersion.cmake",
        })
        with open(os.path.join(self.prefix, "include", "transcribe.h"), "rb") as got, \
                open(os.path.join(TOP, "transcribe", "include", "transcribe.h"), "rb") as source:
            self.assertEqual(got.read(), source.read())

    def test_a_program_built_through_pkg_config_transcribes_a_recording(self):
        self.expect_heard(self.built_with_pkg_config(), self.recording)

    def test_a_program_built_through_find_package_transcribes_a_recording(self):
        self.expect_heard(self.built_with_find_package(), self.recording)

    def test_a_program_built_either_way_gets_no_blas_from_the_package(self):
        # Both OpenBLAS builds name their library libopenblas.so.0: a BLAS, or a run path to one,
        # that the package handed on would take the place of the one a program chose. The linker
        # may drop a library nothing calls (--as-needed), never a run path.
        self.assertEqual([f for f in self.pkg_config_flags() if "blas" in f.lower()], [])
        for program in (self.built_with_pkg_config(), self.built_with_find_package()):
            with self.subTest(os.path.basename(program)):
                dynamic = run(["readelf", "-d", program]).splitlines() + run(["ldd", program]).splitlines()
                self.assertEqual([line for line in dynamic if "blas" in line.lower()], [])
        archive = os.path.join(self.libdir(), "libtranscribe.a")
        undefined = {line.split()[-1] for line in run(["nm", "-u", archive]).splitlines() if line.strip().startswith("U ")}
        self.assertEqual(sorted(s for s in undefined if BLAS_SYMBOL.search(s)), [])

    def test_the_library_and_its_package_need_no_serial_blas(self):
        # Where OpenBLAS's serial build is not installed: CMake is told to ignore its folders.
        ignore = "-DCMAKE_IGNORE_PATH=" + ";".join(SERIAL_BLAS)
        # Configuring is where the library would ask for a BLAS; building it again would take minutes.
        run([CMAKE, "-S", TOP, "-B", os.path.join(self.work, "top-no-serial"), "-DCMAKE_BUILD_TYPE=Release",
             "-DORVIK_BUILD_TESTS=OFF", "-DORVIK_BUILD_BENCH=OFF", ignore])
        program = self.built_with_find_package("consumer-no-serial", [ignore])
        self.assertNotIn("blas", run(["ldd", program]).lower())

    def test_a_program_computing_on_its_own_threaded_blas_beside_two_sessions_gets_every_answer_right(self):
        if self.recording is None:
            self.skipTest("espeak-ng and sox are needed to make a spoken recording")
        if THREADED_LIB not in os.path.realpath(SYSTEM_BLAS):
            self.skipTest("the system's libopenblas.so.0 is %s, not the threaded build" % os.path.realpath(SYSTEM_BLAS))
        program = os.path.join(self.work, "own-blas")
        # The program's own choice, after the package's flags as a developer appends a library.
        run([CC, "-o", program, os.path.join(CONSUMER, "own_blas.c"), "-I" + THREADED_INCLUDE]
            + self.pkg_config_flags() + ["-L" + THREADED_LIB, "-lopenblas"])
        model = os.path.join(self.work, "gigaam-v3-head.gguf")
        run(["/usr/bin/python3", GIGAAM_TOOL, "--dims", "v3_head", "--out", model])
        # Two seconds: every token is a step of the decoder, and this random model emits up to ten a frame.
        samples = os.path.join(self.work, "said.f32")
        run(["sox", self.recording, "-t", "raw", "-e", "floating-point", "-b", "32", samples, "trim", "0", "2"])
        said = run([program, model, samples, "3"])
        self.assertIn("blas: parallel 1,", said)
        self.assertRegex(said, r"products: \d+ right, 0 wrong")
        self.assertIn("transcripts: 6 same, 0 different, 0 failed", said)

    def test_float_samples_and_chunks_before_the_data_are_read(self):
        if self.recording is None:
            self.skipTest("espeak-ng and sox are needed to make a spoken recording")
        floats = os.path.join(self.work, "said-float.wav")
        run(["sox", self.recording, "-e", "floating-point", "-b", "32", floats])
        with wave.open(self.recording, "rb") as f:
            data = f.readframes(f.getnframes())
        chunked = os.path.join(self.work, "said-chunked.wav")
        with open(chunked, "wb") as f:
            f.write(riff((b"LIST", b"odd"), fmt(), (b"junk", b""), (b"data", data)))
        for recording in (floats, chunked):
            with self.subTest(recording=os.path.basename(recording)):
                self.expect_heard(self.built_with_pkg_config(), recording)

    def test_a_recording_it_cannot_read_is_refused_with_the_reason(self):
        second = b"\0\0" * 16000
        data = b"data" + struct.pack("<I", len(second)) + second
        cases = [
            ("44100.wav", riff(fmt(rate=44100), (b"data", second)), "44100 Hz with 1 channel"),
            ("stereo.wav", riff(fmt(channels=2), (b"data", second)), "16000 Hz with 2 channel"),
            ("8-bit.wav", riff(fmt(bits=8), (b"data", second)), "16-bit PCM or 32-bit float"),
            ("text.wav", b"hello, not a recording\n", "not a WAV file"),
            ("no-data.wav", riff(fmt()), "no data chunk"),
            ("data-first.wav", riff((b"data", second), fmt()), "before the fmt chunk"),
            ("short-fmt.wav", riff((b"fmt ", fmt()[1][:12]), (b"data", second)), "shorter than 16 bytes"),
            # A data chunk that claims more than the file holds, as a cut-off download would.
            ("cut.wav", riff(fmt()) + data[:1000], "more than the file holds"),
            # A chunk size so large that adding it to the offset would wrap around.
            ("huge.wav", riff(fmt()) + b"LIST" + struct.pack("<I", 0xFFFFFFFF) + b"x" * 8,
             "more than the file holds"),
            ("missing.wav", None, "No such file"),
        ]
        program = self.built_with_pkg_config()
        for name, content, reason in cases:
            with self.subTest(name):
                path = os.path.join(self.work, name)
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                done = subprocess.run([program, MODEL, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertIn(reason, done.stderr)
                self.assertIn(name, done.stderr)


if __name__ == "__main__":
    unittest.main()
