#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz targets (fuzz/corpus/<target>/), each seed a
small model made by our own writers:

    /usr/bin/python3 fuzz/make_seeds.py [BUILD_DIR, default build]

- whisper: the tiny-whisper tool's functions with a vocabulary cut to the bytes, the special
  tokens, two languages and a few timestamps, every tensor present at 8 channels; as GGUF
  (1-second window) and as a legacy .bin (whose fixed vocabulary the legacy loader refuses
  late, after parsing the whole header);
- silero_vad: a GGUF model of a small geometry, and the first records of the legacy .bin form
  of the standard one (the whole file is over half a megabyte);
- a tokenizer-only GGUF of the same small vocabulary;
- every other family: the tiny model of its writer in transcribe/tools/ (matrices as F16 where
  the writer offers it, to keep the corpus small; canary's decoder context cut short, see
  SIZE_CHANGES), the language identifier and the diarizer included; the two moonshine families from their tests' C++ writers, through
  BUILD_DIR/tests/moonshine_write_seeds (left as they are when it is not built). `load_model` reaches the same files through links, so each is stored once.
Random weights are seeded, so the files only change when the writers do. The hostile-file
table test (transcribe/tests/api) mutates these seeds too.
"""
import os
import struct
import subprocess
import sys

import numpy as np

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "transcribe", "tools", "whisper"))
sys.path.insert(0, os.path.join(top, "transcribe", "testkit", "python"))
import gguf_file as gg  # noqa: E402
import make_tiny_whisper as mt  # noqa: E402

CORPUS = os.path.join(top, "fuzz", "corpus")
N_TIMESTAMPS = 51
TOOLS = os.path.join(top, "transcribe", "tools")
# family: the writer under transcribe/tools/ and its arguments.
FAMILY_WRITERS = {
    "canary": ("canary/make_tiny_canary.py", ["--matrix", "f16"]),
    "canary_qwen": ("canary_qwen/make_tiny_canary_qwen.py", ["--matrix", "f16"]),
    "cohere_asr": ("cohere/make_tiny_cohere.py", ["--matrix", "f16"]),
    "ecapa_tdnn": ("ecapa_tdnn/make_tiny_ecapa.py", ["--f16"]),
    "funasr_nano": ("funasr_nano/make_tiny_funasr_nano.py", ["--f16"]),
    "gigaam": ("gigaam/make_tiny_gigaam.py", ["--f16"]),
    "granite_speech": ("granite/make_tiny_granite.py", ["--f16"]),
    "granite_speech5_ctc": ("granite5_ctc/make_tiny_granite5.py", ["--f16"]),
    "granite_speech_nar": ("granite_nar/make_tiny_granite_nar.py", ["--f16"]),
    "medasr": ("medasr/make_tiny_medasr.py", ["--f16"]),
    "moss": ("moss/make_tiny_moss.py", ["--f16"]),
    "parakeet": ("parakeet/make_tiny_parakeet.py", ["--f16"]),
    "qwen3_asr": ("qwen3_asr/make_tiny_qwen3_asr.py", ["--f16"]),
    "sensevoice": ("sensevoice/make_tiny_sensevoice.py", ["--f16"]),
    "sortformer": ("sortformer/make_tiny_sortformer.py", ["--f16"]),
    "voxtral": ("voxtral/make_tiny_voxtral.py", ["--f16"]),
    "voxtral_realtime": ("voxtral_realtime/make_tiny_voxtral_realtime.py", ["--f16"]),
}
# family: (the writer's table of sizes, the size it writes, changes to it). A random decoder
# never ends its text by itself and runs to its context's end; a short context keeps a fuzzing
# run's decode to a few dozen steps, still longer than the prompt.
SIZE_CHANGES = {
    "canary": ("SIZES", "tiny", {"max_pos": 32}),
}


def small_whisper_vocabulary():
    """Re-lays the tool's id constants over a vocabulary of a few hundred ids."""
    mt.LANG_CODES = ["en", "de"]
    mt.EOT, mt.SOT = 257, 258
    first = mt.SOT + 1 + len(mt.LANG_CODES)
    mt.TRANSLATE, mt.TRANSCRIBE, mt.SOLM, mt.PREV, mt.NOSPEECH, mt.NOTS = range(first, first + 6)
    mt.TS_BEGIN = first + 6
    mt.N_VOCAB = mt.TS_BEGIN + N_TIMESTAMPS
    mt.NON_SPEECH = [1, 2, 7]

    def special_pieces():
        out = {mt.EOT: "<|endoftext|>", mt.SOT: "<|startoftranscript|>", mt.TRANSLATE: "<|translate|>",
               mt.TRANSCRIBE: "<|transcribe|>", mt.SOLM: "<|startoflm|>", mt.PREV: "<|startofprev|>",
               mt.NOSPEECH: "<|nospeech|>", mt.NOTS: "<|notimestamps|>"}
        for i, code in enumerate(mt.LANG_CODES):
            out[mt.SOT + 1 + i] = "<|%s|>" % code
        for i in range(N_TIMESTAMPS):
            out[mt.TS_BEGIN + i] = "<|%.2f|>" % (i * 0.02)
        return out
    mt.special_pieces = special_pieces


def whisper_seeds():
    small_whisper_vocabulary()
    dims = mt.DIMS["seed"]
    n_mels, n_text_ctx = 8, 16
    pieces, types, raw = mt.vocabulary()
    weights = mt.make_weights(dims, n_mels, 50, n_text_ctx, 1, None)
    keys = mt.gguf_keys(dims, n_mels, 50, n_text_ctx, True)
    keys["stt.whisper.begin_suppress_tokens"] = gg.arr(gg.INT32, [220, mt.EOT])
    mt.write_gguf(os.path.join(CORPUS, "load_model", "whisper.gguf"), weights, keys, n_mels, pieces, types, [], True)
    mt.write_gguf(os.path.join(CORPUS, "load_run", "whisper.gguf"), weights, keys, n_mels, pieces, types, [], True)
    long_weights = mt.make_weights(dims, n_mels, 1500, n_text_ctx, 1, None)
    mt.write_bin(os.path.join(CORPUS, "load_model", "whisper.bin"), long_weights, dims, n_mels, 1500, n_text_ctx,
                 raw[:mt.EOT])
    w = gg.GGUFWriter()
    w.set("general.architecture", "whisper")
    w.set("tokenizer.ggml.model", "gpt2")
    w.set("tokenizer.ggml.pre", "gpt2")
    w.set("tokenizer.ggml.tokens", gg.arr(gg.STRING, pieces))
    w.set("tokenizer.ggml.token_type", gg.arr(gg.INT32, types))
    w.set("tokenizer.ggml.merges", gg.arr(gg.STRING, ["z q"]))
    w.set("tokenizer.ggml.eos_token_id", gg.u32(mt.EOT))
    # The tokenizer target reads a length byte and that much text before the file.
    text = "Hello zq world, 1 2 3 <|en|> \u00e9\u4e16".encode("utf-8")
    with open(os.path.join(CORPUS, "tokenizer", "gpt2.seed"), "wb") as f:
        f.write(bytes([len(text)]) + text + w.to_bytes())


def silero_weights(n_fft, channels, hidden, rng):
    bins = n_fft // 2 + 1
    w = {"frontend.stft_basis": rng.normal(0, 0.08, (2 * bins, n_fft))}
    for i in range(4):
        w["enc.%d.conv.weight" % i] = rng.normal(0, 0.3, (channels[i + 1], channels[i], 3))
        w["enc.%d.conv.bias" % i] = rng.normal(0, 0.1, (channels[i + 1],))
    w["lstm.weight_ih"] = rng.normal(0, 0.15, (4 * hidden, channels[4]))
    w["lstm.weight_hh"] = rng.normal(0, 0.15, (4 * hidden, hidden))
    w["lstm.bias_ih"] = rng.normal(0, 0.2, (4 * hidden,))
    w["lstm.bias_hh"] = rng.normal(0, 0.2, (4 * hidden,))
    w["head.weight"] = rng.normal(0, 0.6, (hidden,))
    w["head.bias"] = rng.normal(0, 0.3, (1,))
    return {k: v.astype(np.float32) for k, v in w.items()}


def silero_seeds():
    rng = np.random.default_rng(7)
    # A small geometry: 32-sample frames with 8 of context, padded to 48, three STFT frames,
    # which the strides take down to the single step the head reads.
    n_fft, channels, strides, hidden = 16, [9, 8, 8, 8, 8], [1, 2, 2, 1], 8
    w = gg.GGUFWriter()
    w.set("general.architecture", "silero_vad")
    for key, value in [("stt.frontend.sample_rate", 16000), ("stt.frontend.n_fft", n_fft),
                       ("stt.frontend.hop_length", 16), ("stt.vad.frame_samples", 32),
                       ("stt.silero_vad.context_samples", 8), ("stt.silero_vad.reflect_pad", 8),
                       ("stt.silero_vad.lstm_hidden", hidden)]:
        w.set(key, gg.u32(value))
    w.set("stt.silero_vad.encoder_channels", gg.arr(gg.INT32, channels))
    w.set("stt.silero_vad.encoder_strides", gg.arr(gg.INT32, strides))
    for name, a in silero_weights(n_fft, channels, hidden, rng).items():
        w.add_tensor(name, a)
    for target in ("load_model", "load_run"):
        w.write(os.path.join(CORPUS, target, "silero.gguf"))

    # The legacy form admits the standard geometry only.
    std = silero_weights(256, [129, 128, 64, 64, 128], 128, rng)
    legacy = [("_model.encoder.%d.reparam_conv.%s" % (i, p), "enc.%d.conv.%s" % (i, p))
              for i in range(4) for p in ("weight", "bias")]
    legacy += [("_model.decoder.rnn.weight_ih", "lstm.weight_ih"), ("_model.decoder.rnn.weight_hh", "lstm.weight_hh"),
               ("_model.decoder.rnn.bias_ih", "lstm.bias_ih"), ("_model.decoder.rnn.bias_hh", "lstm.bias_hh"),
               ("_model.decoder.decoder.2.weight", "head.weight"), ("_model.decoder.decoder.2.bias", "head.bias"),
               ("_model.stft.forward_basis_buffer", "frontend.stft_basis")]
    fixed = [512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1]
    out = struct.pack("<II", 0x67676D6C, 10) + b"silero-16k" + struct.pack("<3I", 5, 1, 2)
    out += struct.pack("<19I", *fixed)
    # Any record order loads; the small records come first.
    for old, new in sorted(legacy, key=lambda r: std[r[1]].size):
        a = std[new]
        ne = [] if new == "head.bias" else list(reversed(a.shape))
        if new == "frontend.stft_basis":
            ne = [256, 1, 258]
        out += struct.pack("<3I", len(ne), len(old), 1) + struct.pack("<%dI" % len(ne), *ne) + old.encode()
        out += a.astype("<f2").tobytes()
        if len(out) > 32768:
            break  # whole records up to here: the seed stays small and still walks the record loop
    with open(os.path.join(CORPUS, "load_model", "silero.bin"), "wb") as f:
        f.write(out)


def link_to_load_run(family):
    link = os.path.join(CORPUS, "load_model", family + ".gguf")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.join("..", "load_run", family + ".gguf"), link)


def writer_command(family, tool, args):
    """The writer as a script, or as a module whose table of sizes is changed before it runs."""
    if family not in SIZE_CHANGES:
        return [sys.executable, os.path.join(TOOLS, tool)] + args
    table, size, changes = SIZE_CHANGES[family]
    folder, name = os.path.split(os.path.join(TOOLS, tool))
    code = ("import sys; sys.path.insert(0, %r); import %s as w; w.%s[%r].update(%r); sys.exit(w.main(sys.argv[1:]))"
            % (folder, name[:-3], table, size, changes))
    return [sys.executable, "-c", code] + args


def family_seeds(build):
    for family, (tool, args) in FAMILY_WRITERS.items():
        out = os.path.join(CORPUS, "load_run", family + ".gguf")
        subprocess.run(writer_command(family, tool, args + ["--out", out]), check=True, stdout=subprocess.DEVNULL)
        link_to_load_run(family)
    writer = os.path.join(build, "tests", "moonshine_write_seeds")
    if not os.path.exists(writer):
        print("make_seeds: %s is not built; the moonshine seeds stay as they are" % writer)
        return
    subprocess.run([writer, os.path.join(CORPUS, "load_run")], check=True)
    for family in ("moonshine", "moonshine_streaming"):
        link_to_load_run(family)


def main():
    for target in ("load_model", "load_run", "tokenizer"):
        os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    whisper_seeds()
    silero_seeds()
    family_seeds(os.path.join(top, sys.argv[1] if len(sys.argv) > 1 else "build"))


if __name__ == "__main__":
    main()
