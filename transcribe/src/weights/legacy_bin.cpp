/*
 * Parses the older whisper binary container into a WhisperBinModel and later copies its tensor
 * payloads into backend tensors. parse_whisper_bin resets the output and separates a missing file
 * from an unreadable one. It then hands the open file to Parser, which reads magic,
 * hyper-parameters, mel filterbank, vocabulary and tensor directory in that fixed order, each
 * section beginning where the previous one ended. The directory pass records each payload's offset
 * and size and seeks past it without reading. stream_tensor_data_from_bin reopens the file, seeks
 * to each recorded offset and copies exactly the destination tensor's byte count through one
 * reused staging buffer.
 */
#include "weights/legacy_bin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "ggml-backend.h"
#include "debug/log.h"
#include "weights/weights_file_range.h"
#include "weights/model_file.h"

namespace transcribe::bin_loader {

namespace {

constexpr const char* k_label = "whisper-bin";
// Every accepted filterbank row has exactly this many entries; read_mel refuses any other n_fft.
constexpr int32_t k_mel_bins = 201;
// These caps bound how much memory a single length field in the file can make the parser allocate
// for a token or a tensor name.
constexpr uint32_t k_max_token_len = 1024;
constexpr int32_t k_max_name_len = 256;
constexpr int32_t k_allowed_types[] = {0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14, 15, 30};

using load_common::File;

template <typename T> bool read_le(std::FILE* f, T& v) { return std::fread(&v, sizeof v, 1, f) == 1; }

bool allowed_type(int32_t type) {
    for (int32_t t : k_allowed_types)
        if (t == type) return true;
    return false;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

class Parser {
public:
    Parser(std::FILE* f, uint64_t size, WhisperBinModel& out) : f_(f), size_(size), out_(out) {}

    transcribe_status run() {
        uint32_t magic = 0;
        if (!read_le(f_, magic)) return fail("%s: short read on magic", k_label);
        if (magic != k_ggml_magic)
            return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", k_label, magic,
                        k_ggml_magic);
        // Each step returns OK, which is 0, or a nonzero status that stops the sequence; the order
        // matters because each section starts where the previous one ends.
        if (const auto st = read_hparams(); st) return st;
        if (const auto st = read_mel(); st) return st;
        if (const auto st = read_vocab(); st) return st;
        return read_tensors();
    }

private:
    template <typename... A> transcribe_status fail(const char* fmt, A... args) {
        log_msg(3, fmt, args...);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    transcribe_status read_hparams() {
        WhisperBinHParams& hp = out_.hparams;
        // The pointer list follows the order of the eleven fields in the file.
        int32_t* fields[] = {&hp.n_vocab,      &hp.n_audio_ctx,  &hp.n_audio_state, &hp.n_audio_head,
                             &hp.n_audio_layer, &hp.n_text_ctx,  &hp.n_text_state,  &hp.n_text_head,
                             &hp.n_text_layer,  &hp.n_mels,      &hp.ftype};
        for (int32_t* field : fields)
            if (!read_le(f_, *field)) return fail("%s: short read on hparams", k_label);
        // This check runs before anything is sized from the header, so the vocabulary count limit
        // later rests on an accepted n_vocab.
        if (!hparams_look_whisper(hp)) {
            log_msg(3,
                    "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                    "n_vocab=%d) — refusing to load as Whisper",
                    k_label, hp.n_audio_layer, hp.n_text_layer, hp.n_mels, hp.n_vocab);
            return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
        }
        // Example: n_vocab 51865 is multilingual and gives 51865 - 51765 - 1 = 99 languages; 51866
        // gives 100; 51864 is not multilingual and gives 99.
        out_.multilingual = hp.n_vocab >= 51865;
        out_.n_langs = hp.n_vocab - 51765 - (out_.multilingual ? 1 : 0);
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status read_mel() {
        if (!read_le(f_, out_.mel_n_mel) || !read_le(f_, out_.mel_n_fft))
            return fail("%s: short read on mel filter dims", k_label);
        const int32_t n_mel = out_.mel_n_mel, n_fft = out_.mel_n_fft;
        // The filterbank must have one row per mel bin that the header declared.
        if (n_mel != out_.hparams.n_mels)
            return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", k_label, n_mel, out_.hparams.n_mels);
        if (n_mel <= 0 || n_fft <= 0) return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", k_label, n_mel, n_fft);
        if (n_fft != k_mel_bins)
            return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                        k_label, n_fft);
        // Example: 80 mels give 80 * 201 = 16080 floats, read in one call.
        const size_t count = static_cast<size_t>(n_mel) * k_mel_bins;
        out_.mel_filters.resize(count);
        if (std::fread(out_.mel_filters.data(), sizeof(float), count, f_) != count)
            return fail("%s: short read on mel filterbank (%zu floats)", k_label, count);
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status read_vocab() {
        int32_t count = 0;
        if (!read_le(f_, count)) return fail("%s: short read on vocab count", k_label);
        // With n_vocab already limited to at most 51866, the count cannot exceed 51930, which
        // bounds the reserve.
        if (count < 1 || count > out_.hparams.n_vocab + 64)
            return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", k_label, count, out_.hparams.n_vocab);
        out_.vocab.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            uint32_t len = 0;
            if (!read_le(f_, len)) return fail("%s: short read on vocab token %d length", k_label, i);
            if (len > k_max_token_len) return fail("%s: vocab token %d claims absurd length %u", k_label, i, len);
            // A zero-length token is kept as an empty string and no read is attempted for it.
            std::string tok(len, '\0');
            if (len && std::fread(tok.data(), 1, len, f_) != len)
                return fail("%s: short read on vocab token %d body", k_label, i);
            out_.vocab.push_back(std::move(tok));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    transcribe_status read_tensors() {
        for (;;) {
            int32_t n_dims = 0;
            // Read byte-wise so that a partial count is seen as a truncated header and not
            // mistaken for the end of the file.
            const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f_);
            // The directory ends only at a clean end of file on a tensor boundary, and an empty
            // directory is refused.
            if (got == 0 && std::feof(f_)) {
                if (out_.tensors.empty()) return fail("%s: file declares no tensors", k_label);
                return TRANSCRIBE_STATUS_OK;
            }
            int32_t name_len = 0, type = 0;
            if (got != sizeof n_dims || !read_le(f_, name_len) || !read_le(f_, type))
                return fail("%s: truncated tensor header (after %zu tensors)", k_label, out_.tensors.size());
            if (!in_range(n_dims, 1, 4)) return fail("%s: tensor n_dims=%d out of range", k_label, n_dims);
            if (!in_range(name_len, 1, k_max_name_len)) return fail("%s: tensor name_len=%d out of range", k_label, name_len);
            if (type > 30 || !allowed_type(type)) return fail("%s: unknown ttype %d", k_label, type);
            BinTensorEntry e;
            e.type = type;
            e.n_dims = n_dims;
            for (int32_t d = 0; d < n_dims; ++d) {
                int32_t v = 0;
                if (!read_le(f_, v)) return fail("%s: truncated tensor dims", k_label);
                if (v < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", k_label, d, v);
                e.ne[static_cast<size_t>(d)] = v;
            }
            e.name.assign(static_cast<size_t>(name_len), '\0');
            if (std::fread(e.name.data(), 1, e.name.size(), f_) != e.name.size())
                return fail("%s: truncated tensor name", k_label);
            // tensor_nbytes returns 0 for every type or shape it cannot size, so this single test
            // covers all of those cases.
            e.nbytes = tensor_nbytes(type, e.ne);
            if (e.nbytes == 0)
                return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                            k_label, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)),
                            static_cast<long long>(e.ne[0]), static_cast<long long>(e.ne[1]),
                            static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
            const off_t pos = ftello(f_);
            // If the position cannot be read, the offset becomes the file size; because nbytes is
            // already above 0, the check below then refuses the tensor.
            e.offset = pos < 0 ? size_ : static_cast<uint64_t>(pos);
            // Testing e.offset first and then comparing against size_ - e.offset avoids computing
            // e.offset + e.nbytes, which could overflow.
            if (e.offset > size_ || e.nbytes > size_ - e.offset)
                return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                            k_label, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                            static_cast<unsigned long long>(e.nbytes));
            if (fseeko(f_, static_cast<off_t>(e.offset + e.nbytes), SEEK_SET) != 0)
                return fail("%s: truncated tensor header (after %zu tensors)", k_label, out_.tensors.size());
            out_.tensors.push_back(std::move(e));
        }
    }

    std::FILE* f_;
    uint64_t size_;
    WhisperBinModel& out_;
};

} // namespace

bool hparams_look_whisper(const WhisperBinHParams& hp) {
    const bool vocab_ok = hp.n_vocab == 51864 || hp.n_vocab == 51865 || hp.n_vocab == 51866;
    // Each head count is tested above zero before the modulo, so the && order rules out a division
    // by zero.
    const bool audio_ok = in_range(hp.n_audio_ctx, 1, 4096) && hp.n_audio_head > 0 && hp.n_audio_state > 0 &&
                          hp.n_audio_state % hp.n_audio_head == 0 && in_range(hp.n_audio_layer, 1, 64);
    const bool text_ok = in_range(hp.n_text_ctx, 1, 4096) && hp.n_text_head > 0 && hp.n_text_state > 0 &&
                         hp.n_text_state % hp.n_text_head == 0 && in_range(hp.n_text_layer, 1, 64);
    const bool mels_ok = hp.n_mels == 80 || hp.n_mels == 128;
    // Only the remainder of ftype divided by 1000 is tested, and it must lie in 0..30.
    const bool ftype_ok = in_range(hp.ftype % 1000, 0, 30);
    return vocab_ok && audio_ok && text_ok && mels_ok && ftype_ok;
}

// Example: with a block size of 32 and ne = [64, 3, 1, 1], count is 192, giving 6 blocks times the
// type's per-block size; ne = [50, 1, 1, 1] leaves a remainder and returns 0.
uint64_t tensor_nbytes(int32_t type, const std::array<int64_t, 4>& ne) {
    if (!allowed_type(type)) return 0;
    const auto t = static_cast<ggml_type>(type);
    const uint64_t block = static_cast<uint64_t>(ggml_blck_size(t));
    if (block == 0) return 0;
    uint64_t count = 1;
    for (int64_t n : ne) {
        // __builtin_mul_overflow reports a product that does not fit in 64 bits, which returns 0
        // in place of a wrapped size.
        if (n < 1 || __builtin_mul_overflow(count, static_cast<uint64_t>(n), &count)) return 0;
    }
    if (count % block != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count / block, static_cast<uint64_t>(ggml_type_size(t)), &bytes)) return 0;
    return bytes;
}

transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out) {
    // The output is reset first so that no data from an earlier parse survives, even on an early
    // return.
    out = WhisperBinModel{};
    if (!path) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    out.path = path;
    // Only "nothing there" is a missing file, as for GGUF files; anything else that stops
    // the open is an unreadable one.
    struct stat st {};
    // errno is read only when stat has failed; any other stat failure falls through to the open,
    // which then reports a load error.
    if (::stat(path, &st) != 0 && errno == ENOENT) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    File f = open_model_file(path);
    if (!f) {
        log_msg(3, "%s: failed to open %s", k_label, path);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t size = load_common::file_size_of(f.get());
    // A negative size becomes 0, so every tensor then fails the bounds check in read_tensors.
    return Parser(f.get(), size < 0 ? 0 : static_cast<uint64_t>(size), out).run();
}

transcribe_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots, const char* label) {
    File f = open_model_file(path);
    if (!f) {
        log_msg(3, "%s: failed to reopen %s for tensor data", label, path ? path : "(null)");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<char> staging;
    // Each slot seeks to its own offset, so slots may come in any order.
    for (const auto& s : slots) {
        if (!s.tensor) {
            log_msg(3, "%s: stream slot has null dst tensor", label);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const char* name = ggml_get_name(s.tensor);
        const size_t nbytes = ggml_nbytes(s.tensor);
        // The sizes are compared before reading, so the copy never writes more bytes than the
        // destination tensor holds.
        if (s.nbytes != nbytes) {
            log_msg(3, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", label, name,
                    static_cast<unsigned long long>(s.nbytes), nbytes);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (fseeko(f.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0) {
            log_msg(3, "%s: seek failed for tensor \"%s\"", label, name);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The staging buffer only grows, ending at the size of the largest tensor, and is reused
        // for every slot.
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (nbytes && std::fread(staging.data(), 1, nbytes, f.get()) != nbytes) {
            log_msg(3, "%s: short read for tensor \"%s\"", label, name);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(s.tensor, staging.data(), 0, nbytes);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::bin_loader
