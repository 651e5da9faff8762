/*
 * Loads the voice-activity model from the legacy .bin form in two passes. First, BinReader scans
 * the whole file against its size. The header must match the magic, the name, one of two versions
 * and the fixed geometry values. Each record must name one of the 15 table tensors exactly once
 * with the expected rank and dims, and its data is skipped after noting type, offset and count.
 * Only then is the Model built with the legacy geometry; each tensor is read back at its offset,
 * converted to f32, checked for finite values and uploaded before the derived weights are built.
 */
#include "arch/silero_vad/legacy_bin.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/silero_vad/silero_model.h"
#include "backend/host_memory.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "debug/log.h"
#include "weights/model_file.h"

namespace transcribe::silero_vad {

// Each entry gives the legacy record name, the name the weights are bound by, the rank and the
// dims in file order. The STFT basis stores 256×1×258, which make_tensors folds to 256×258; rank 0
// means one element.
const std::array<BinTensor, k_bin_tensor_count> k_bin_tensors = {{
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih", tensor_name::lstm_weight_ih, 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh", tensor_name::lstm_weight_hh, 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih", tensor_name::lstm_bias_ih, 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh", tensor_name::lstm_bias_hh, 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight", tensor_name::head_weight, 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias", tensor_name::head_bias, 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer", tensor_name::stft_basis, 3, {256, 1, 258}},
}};

namespace {

constexpr uint32_t k_magic = 0x67676d6c;
constexpr char k_name[] = "silero-16k";
constexpr const char* k_invalid = "%s: invalid or unsupported Silero .bin";
// Index of the STFT basis entry, the last row of k_bin_tensors.
constexpr int k_stft_row = 14;

// Every read takes its size off what the file still holds, so nothing is read past its end.
class BinReader {
public:
    // The file size becomes the read budget, so every later read or skip is bounded by the bytes
    // actually present.
    bool open(const char* path) {
        file_ = open_model_file(path);
        if (!file_ || fseeko(file_.get(), 0, SEEK_END) != 0) return false;
        const off_t end = ftello(file_.get());
        if (end < 0 || fseeko(file_.get(), 0, SEEK_SET) != 0) return false;
        budget_ = uint64_t(end);
        return true;
    }
    // A request larger than the remaining budget fails without consuming anything.
    bool read(void* dst, uint64_t n) {
        if (n > budget_ || std::fread(dst, 1, size_t(n), file_.get()) != size_t(n)) return false;
        budget_ -= n;
        return true;
    }
    // Assembled byte by byte as little-endian, independent of host byte order.
    bool u32(uint32_t& v) {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > budget_ || fseeko(file_.get(), off_t(n), SEEK_CUR) != 0) return false;
        budget_ -= n;
        return true;
    }
    // These three ignore the budget; they serve the second pass, which seeks to offsets the scan
    // already validated.
    bool seek(uint64_t pos) { return fseeko(file_.get(), off_t(pos), SEEK_SET) == 0; }
    bool raw_read(void* dst, size_t n) { return std::fread(dst, 1, n, file_.get()) == n; }
    uint64_t position() const { return uint64_t(ftello(file_.get())); }
    uint64_t left() const { return budget_; }

private:
    load_common::File file_;
    uint64_t budget_ = 0;
};

// Per table row: whether its record was found, its type (0 for f32, 1 for f16), where its data
// starts and how many elements it holds.
struct Seen {
    bool present = false;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t count = 0;
};

enum class Version { v5_1_2, v6_2_0 };

// The name field must be exactly 10 bytes and is compared without a terminator. After the version
// come the k_bin_fixed values, which must match one by one.
bool read_header(BinReader& r, Version& version) {
    uint32_t magic = 0, len = 0;
    char name[10];
    if (!r.u32(magic) || magic != k_magic || !r.u32(len) || len != 10 || !r.read(name, 10) ||
        std::memcmp(name, k_name, 10) != 0)
        return false;
    uint32_t v[3];
    if (!r.u32(v[0]) || !r.u32(v[1]) || !r.u32(v[2])) return false;
    if (v[0] == 5 && v[1] == 1 && v[2] == 2)
        version = Version::v5_1_2;
    else if (v[0] == 6 && v[1] == 2 && v[2] == 0)
        version = Version::v6_2_0;
    else
        return false;
    for (uint32_t want : k_bin_fixed) {
        uint32_t got = 0;
        if (!r.u32(got) || got != want) return false;
    }
    return true;
}

// rank is at most 3, names are 1 to 128 bytes (the buffer has room for the terminator) and type is
// 0 or 1. Unknown names, repeats and any rank or dim differing from the table fail. Because dims
// must equal the table's, count cannot overflow.
bool read_record(BinReader& r, std::array<Seen, k_bin_tensor_count>& seen) {
    uint32_t rank = 0, name_len = 0, type = 0;
    if (!r.u32(rank) || rank > 3 || !r.u32(name_len) || name_len < 1 || name_len > 128 || !r.u32(type) || type > 1)
        return false;
    uint32_t dims[3] = {0, 0, 0};
    for (uint32_t d = 0; d < rank; ++d)
        if (!r.u32(dims[d])) return false;
    char name[129];
    if (!r.read(name, name_len)) return false;
    name[name_len] = '\0';
    size_t row = k_bin_tensor_count;
    for (size_t i = 0; i < k_bin_tensor_count; ++i)
        if (std::strlen(k_bin_tensors[i].legacy_name) == name_len && std::strcmp(k_bin_tensors[i].legacy_name, name) == 0)
            row = i;
    if (row == k_bin_tensor_count || seen[row].present || rank != k_bin_tensors[row].rank) return false;
    uint64_t count = 1;
    for (uint32_t d = 0; d < rank; ++d) {
        if (dims[d] != k_bin_tensors[row].dims[d]) return false;
        count *= dims[d];
    }
    // For example, enc.0.conv.weight has 3*129*128 = 49,536 elements: 198,144 bytes as f32 or
    // 99,072 as f16.
    const uint64_t bytes = count * (type == 0 ? 4 : 2);
    if (bytes > r.left()) return false;
    seen[row] = {true, type, r.position(), count};
    return r.skip(bytes);
}

bool scan(BinReader& r, Version& version, std::array<Seen, k_bin_tensor_count>& seen) {
    if (!read_header(r, version)) return false;
    // The loop runs until the budget reaches zero, so trailing bytes must parse as full records.
    // Records may come in any order, but all 15 must be present.
    while (r.left() > 0)
        if (!read_record(r, seen)) return false;
    for (const Seen& s : seen)
        if (!s.present) return false;
    return true;
}

// The reader sits at end of file after the scan, so each tensor seeks to its recorded offset; any
// NaN or infinity rejects the file.
bool read_values(BinReader& r, const Seen& s, std::vector<float>& out) {
    out.resize(size_t(s.count));
    if (!r.seek(s.offset)) return false;
    if (s.type == 0) {
        if (!r.raw_read(out.data(), out.size() * sizeof(float))) return false;
    } else {
        std::vector<ggml_fp16_t> half(out.size());
        if (!r.raw_read(half.data(), half.size() * sizeof(ggml_fp16_t))) return false;
        for (size_t i = 0; i < half.size(); ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    }
    for (float v : out)
        if (!std::isfinite(v)) return false;
    return true;
}

transcribe_status invalid() {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_invalid, k_family);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Tensors are created in table order with unused dims set to 1. The names let the load loop find
// each one with ggml_get_tensor.
transcribe_status make_tensors(Model& m) {
    ggml_init_params ip{k_bin_tensor_count * ggml_tensor_overhead(), nullptr, true};
    m.weights_ctx = checked_ggml_init(ip);
    if (m.weights_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    for (size_t i = 0; i < k_bin_tensor_count; ++i) {
        const BinTensor& row = k_bin_tensors[i];
        int64_t ne[3] = {1, 1, 1};
        for (uint32_t d = 0; d < row.rank; ++d) ne[d] = row.dims[d];
        if (int(i) == k_stft_row) ne[1] = row.dims[2], ne[2] = 1;
        ggml_tensor* t = ggml_new_tensor_3d(m.weights_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2]);
        ggml_set_name(t, row.gguf_name);
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out) {
    // out is cleared first so every failure path leaves it null; the unique_ptr frees a partly
    // built model on early returns.
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t start = ggml_time_us();
    BinReader reader;
    Version version = Version::v5_1_2;
    std::array<Seen, k_bin_tensor_count> seen{};
    if (path == nullptr || !reader.open(path) || !scan(reader, version, seen)) return invalid();

    auto model = std::make_unique<Model>();
    const char* semver = version == Version::v5_1_2 ? "5.1.2" : "6.2.0";
    model->variant = std::string("silero-vad-v") + semver;
    model->string_kvs["general.architecture"] = k_family;
    model->string_kvs["general.version"] = semver;
    model->string_kvs["stt.variant"] = model->variant;
    model->hparams = legacy_hparams();

    transcribe_status st = make_tensors(*model);
    // init_storage gets no path or GGUF context because the data come from this reader, not from a
    // GGUF file.
    if (st == TRANSCRIBE_STATUS_OK) st = bind_weights(model->weights_ctx, model->hparams, model->weights);
    if (st == TRANSCRIBE_STATUS_OK) st = init_storage(*model, params, nullptr, nullptr);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    std::vector<float> values;
    for (size_t i = 0; i < k_bin_tensor_count; ++i) {
        if (!read_values(reader, seen[i], values)) return invalid();
        ggml_tensor* t = ggml_get_tensor(model->weights_ctx, k_bin_tensors[i].gguf_name);
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    // Must follow the uploads, since build_derived_weights reads the bound weights back through
    // tensor_values.
    st = build_derived_weights(*model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    model->roles = k_role_vad;
    model->features |= uint64_t(1) << k_feature_bit;
    model->t_load_us = ggml_time_us() - start;
    *out = model.release();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::silero_vad
