"""Speech from espeak-ng: its library in-process for the thousands of training utterances (the
command line spends most of its time starting up), the same voices and settings as
`espeak-ng -v VOICE+VARIANT -s SPEED -p PITCH -g GAP` would use, resampled to 16 kHz by
libsamplerate's medium sinc converter, as the benchmark and the helper's tests do (another
resampler shifts the top mel bands enough to cost accuracy).

Voices are split once: the held-out variants are never heard in training.
"""
import ctypes
import random

import numpy as np

ACCENTS = ["gmw/en-US", "gmw/en", "gmw/en-GB-scotland", "gmw/en-GB-x-rp", "gmw/en-GB-x-gbclan", "gmw/en-GB-x-gbcwmd",
           "gmw/en-029", "gmw/en-US-nyc"]
TRAIN_VARIANTS = ["", "m1", "m2", "m4", "m5", "m6", "m7", "f1", "f3", "f5", "klatt", "klatt2", "klatt4",
                  "Alex", "Alicia", "Andrea", "Annie", "aunty", "benjamin", "caleb", "ed", "edward", "Gene",
                  "iven", "iven3", "john", "Lee", "max", "Michael", "Mike", "quincy", "rob", "robert", "steph",
                  "steph3", "travis", "victor", "zac", "norbert", "shelby", "grandma", "Jacky"]
HELD_OUT_VARIANTS = ["m3", "f2", "f4", "klatt3", "david", "linda", "paul", "iven2", "steph2", "adam"]
RATE = 22050
_SYNCHRONOUS, _RATE, _PITCH, _WORDGAP = 2, 1, 3, 7
SINC_MEDIUM, SINC_FASTEST = 1, 2


class _SrcData(ctypes.Structure):
    _fields_ = [("data_in", ctypes.POINTER(ctypes.c_float)), ("data_out", ctypes.POINTER(ctypes.c_float)),
                ("input_frames", ctypes.c_long), ("output_frames", ctypes.c_long),
                ("input_frames_used", ctypes.c_long), ("output_frames_gen", ctypes.c_long),
                ("end_of_input", ctypes.c_int), ("src_ratio", ctypes.c_double)]


_src = ctypes.CDLL("libsamplerate.so.0")
_src.src_simple.argtypes = [ctypes.POINTER(_SrcData), ctypes.c_int, ctypes.c_int]


def resample(x, ratio, converter=SINC_MEDIUM):
    """Mono float samples resampled by ratio (output rate over input rate) with libsamplerate."""
    x = np.ascontiguousarray(x, np.float32)
    out = np.zeros(int(len(x) * ratio) + 64, np.float32)
    d = _SrcData(x.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                 len(x), len(out), 0, 0, 0, ratio)
    if _src.src_simple(ctypes.byref(d), converter, 1) != 0:
        raise RuntimeError("libsamplerate could not resample")
    return out[:d.output_frames_gen]


class Voice:
    def __init__(self, accent, variant, speed, pitch, gap):
        self.accent, self.variant, self.speed, self.pitch, self.gap = accent, variant, speed, pitch, gap

    @property
    def name(self):
        return self.accent + ("+" + self.variant if self.variant else "")

    def command(self):
        """The espeak-ng command line (before the text) that speaks like this voice."""
        return ["espeak-ng", "-v", self.name, "-s", str(self.speed), "-p", str(self.pitch), "-g", str(self.gap)]

    def fields(self):
        return [self.name, str(self.speed), str(self.pitch), str(self.gap)]


def random_voice(rng, held_out):
    variants = HELD_OUT_VARIANTS if held_out else TRAIN_VARIANTS
    return Voice(rng.choice(ACCENTS), rng.choice(variants), rng.randint(130, 230), rng.randint(20, 80),
                 rng.choice([0, 0, 0, 1, 2, 4]))


class Speaker:
    """One espeak-ng library instance in this process."""

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.c_void_p)
        self.chunks = []

        def collect(wav, count, _events):
            if count > 0:
                self.chunks.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
            return 0

        self.callback = callback_type(collect)  # kept alive with the instance
        if self.lib.espeak_Initialize(_SYNCHRONOUS, 0, None, 0) != RATE:
            raise RuntimeError("espeak-ng does not speak at 22050 Hz here")
        self.lib.espeak_SetSynthCallback(self.callback)

    def speak(self, text, voice):
        """16 kHz float samples of the text in the voice."""
        if self.lib.espeak_SetVoiceByName(voice.name.encode()) != 0:
            raise RuntimeError("espeak-ng has no voice " + voice.name)
        self.lib.espeak_SetParameter(_RATE, voice.speed, 0)
        self.lib.espeak_SetParameter(_PITCH, voice.pitch, 0)
        self.lib.espeak_SetParameter(_WORDGAP, voice.gap, 0)
        self.chunks = []
        data = text.encode() + b"\0"
        self.lib.espeak_Synth(data, len(data), 0, 1, 0, 1, None, None)
        self.lib.espeak_Synchronize()
        pcm = np.concatenate(self.chunks) if self.chunks else np.zeros(0, np.int16)
        return resample(pcm.astype(np.float32) / 32768.0, 16000.0 / RATE)


_speaker = None


def speak_job(job):
    """Pool worker: (seed, text, voice fields) to int16 samples at 16 kHz."""
    global _speaker
    if _speaker is None:
        _speaker = Speaker()
    _seed, text, voice = job
    audio = _speaker.speak(text, voice)
    return np.clip(audio * 32767.0, -32768, 32767).astype(np.int16)


if __name__ == "__main__":
    import sys
    import time
    s = Speaker()
    rng = random.Random(1)
    t = time.time()
    for i in range(20):
        a = s.speak("schedule a meeting with john on sunday at six forty five am", random_voice(rng, False))
    print("%.3f s per utterance, %d samples" % ((time.time() - t) / 20, len(a)))
