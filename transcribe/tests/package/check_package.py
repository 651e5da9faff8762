"""Installs transcribe into a fresh prefix with `cmake --install`, then builds a small C program
outside the tree against it, once through pkg-config and once through find_package, and runs
both on a tiny model that says a known text."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.environ["ORVIK_SOURCE_DIR"]
BUILD = os.environ["ORVIK_BINARY_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CC = os.environ.get("CC", "cc")
HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
SAID = "hello from outside"


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), done.returncode, done.stdout[-4000:]))
    return done.stdout


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="orvik-package-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        cls.model = os.path.join(cls.work, "say.gguf")
        run([sys.executable, os.path.join(TOP, "transcribe", "tools", "whisper", "make_tiny_whisper.py"),
             "--out", cls.model, "--short-window", "--text-ctx", "32", "--say", SAID])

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

    def test_a_program_built_through_pkg_config_transcribes(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir(), "pkgconfig"))
        flags = run(["pkg-config", "--static", "--cflags", "--libs", "transcribe"], env=env).split()
        program = os.path.join(self.work, "say-pkg-config")
        run([CC, "-o", program, os.path.join(CONSUMER, "say.c")] + flags)
        self.assertEqual(run([program, self.model]), SAID + "\n")

    def test_a_program_built_through_find_package_transcribes(self):
        tree = os.path.join(self.work, "consumer-build")
        run([CMAKE, "-S", CONSUMER, "-B", tree, "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_PREFIX_PATH=" + self.prefix])
        run([CMAKE, "--build", tree])
        self.assertEqual(run([os.path.join(tree, "say"), self.model]), SAID + "\n")


if __name__ == "__main__":
    unittest.main()
