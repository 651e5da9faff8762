/*
 * Tests the loader for legacy whisper `.bin` files by building each file byte by byte from a
 * BinSpec, writing it to a temporary path and parsing it. The first test checks the parsed
 * directory: the hparam-derived fields, the mel filters, the vocabulary, and each tensor's offset
 * and size. It then streams payloads into CPU-backend tensors, including the size-mismatch and
 * null-destination refusals. A parameterised suite changes one field of the default spec per case
 * and checks the returned status and the logged reason. Further tests cover path statuses and the
 * block arithmetic of tensor_nbytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf_fixture.h"
#include "weights/legacy_bin.h"
#include "log_lines.h"

namespace transcribe {
namespace {

using bin_loader::WhisperBinModel;

// One tensor record. bytes() writes it as n_dims, name length, type and the ne dims, then the name
// bytes, then the payload. The payload is taken as given, so a test can leave it shorter than the
// shape needs.
struct BinTensor {
    int32_t n_dims;
    std::string name;
    int32_t type;
    std::vector<int32_t> ne;
    std::vector<uint8_t> payload;
};

// A small legacy file, field by field; tests change fields, then write bytes.
struct BinSpec {
    uint32_t magic = bin_loader::k_ggml_magic;
    // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype
    int32_t hp[11] = {51865, 4, 8, 2, 1, 4, 8, 2, 1, 80, 1};
    // This also sizes the filter table that bytes() writes (mel_n_mel times 201 floats), so
    // changing hp[9] alone leaves 80 rows on disk.
    int32_t mel_n_mel = 80;
    int32_t mel_n_fft = 201;
    // The count is written separately from `tokens`, so tests can make the two disagree.
    int32_t vocab_count = 3;
    // The empty third token is written as a bare 4-byte zero length with no body. When tensors are
    // cleared, cutting one byte therefore lands in token 2's length field.
    std::vector<std::string> tokens = {"a", "bc", ""};
    // enc.w holds 8 elements of type 0 in 32 bytes, 4 bytes each. dec.b holds 6 elements of type 1
    // in 12 bytes, 2 bytes each; these are the sizes the parser must accept.
    std::vector<BinTensor> tensors = {
        {2, "enc.w", 0, {4, 2}, std::vector<uint8_t>(32, 7)},
        {1, "dec.b", 1, {6}, std::vector<uint8_t>(12, 9)},
    };
    // dec.b's record is 12 header bytes, 4 dim bytes, a 5-byte name and a 12-byte payload, 33
    // bytes in all. Cutting 5 shortens the payload. Cutting 23 leaves 10 bytes, inside the 12-byte
    // header. Cutting 19 leaves 14, two bytes into the dim.
    size_t cut = 0; // bytes removed from the end

    // The field order is magic, 11 hparams, mel n_mel and n_fft, the filters, the vocab count,
    // then each token as a u32 length and its bytes, then the tensor records.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        auto put = [&](const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
        auto i32 = [&](int32_t v) { put(&v, 4); };
        put(&magic, 4);
        for (int32_t v : hp) i32(v);
        i32(mel_n_mel);
        i32(mel_n_fft);
        // The width is always 201, whatever mel_n_fft says, and a negative n_mel writes no
        // filters. The default is 16080 floats. With no tokens and a count of 0, cutting 8 removes
        // the 4-byte count and 4 filter bytes.
        std::vector<float> filters(static_cast<size_t>(std::max(mel_n_mel, 0)) * 201, 0.25f);
        put(filters.data(), filters.size() * 4);
        i32(vocab_count);
        for (const auto& t : tokens) {
            const uint32_t len = static_cast<uint32_t>(t.size());
            put(&len, 4);
            put(t.data(), t.size());
        }
        for (const auto& t : tensors) {
            i32(t.n_dims);
            i32(static_cast<int32_t>(t.name.size()));
            i32(t.type);
            for (int32_t d : t.ne) i32(d);
            put(t.name.data(), t.name.size());
            put(t.payload.data(), t.payload.size());
        }
        // min stops a cut larger than the file from underflowing; the result is simply empty.
        b.resize(b.size() - std::min(cut, b.size()));
        return b;
    }
};

// Every call writes the same temporary name, so each test removes the file itself.
std::string write_bin(const BinSpec& layout) {
    const std::string path = testkit::temp_path("model.bin");
    const auto b = layout.bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return path;
}

TEST(LegacyBin, ParsesTheDirectoryWithoutPayloads) {
    BinSpec layout;
    const std::string path = write_bin(layout);
    WhisperBinModel m;
    ASSERT_EQ(bin_loader::parse_whisper_bin(path.c_str(), m), 0);
    EXPECT_EQ(m.path, path);
    // The default n_vocab of 51865 is read as multilingual with 99 languages; 51864 is still
    // accepted, as a case below shows.
    EXPECT_TRUE(m.multilingual);
    EXPECT_EQ(m.n_langs, 99);
    EXPECT_EQ(m.mel_filters.size(), 80u * 201u);
    EXPECT_EQ(m.vocab, (std::vector<std::string>{"a", "bc", ""}));
    ASSERT_EQ(m.tensors.size(), 2u);
    EXPECT_EQ(m.tensors[0].name, "enc.w");
    EXPECT_EQ(m.tensors[0].nbytes, 32u);
    // Unused trailing dims are filled with 1, padding the shape to four entries.
    EXPECT_EQ(m.tensors[1].ne, (std::array<int64_t, 4>{6, 1, 1, 1}));
    EXPECT_EQ(m.tensors[1].nbytes, 12u);
    // The offset is an absolute file position, so the last payload must end exactly at end of
    // file.
    EXPECT_EQ(m.tensors[1].offset + 12, std::filesystem::file_size(path));

    // Payloads go to back-end tensors only when their sizes agree.
    ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
    // This is a no-alloc context holding only two tensor headers. Their memory comes from the CPU
    // backend buffer allocated below.
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    // An f32 tensor of 6 elements needs 24 bytes, while the file's dec.b has 12, so streaming into
    // it must be refused.
    ggml_tensor* wrong = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
    ggml_set_name(wrong, "dec.b");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    const auto& e = m.tensors[0];
    // Each slot is {destination, file offset, byte count}, taken straight from the parsed
    // directory entry.
    ASSERT_EQ(bin_loader::stream_tensor_data_from_bin(path.c_str(), {{w, e.offset, e.nbytes}}, "whisper"), 0);
    std::vector<uint8_t> got(32);
    ggml_backend_tensor_get(w, got.data(), 0, 32);
    EXPECT_EQ(got, std::vector<uint8_t>(32, 7));
    testkit::clear_log();
    const auto& e1 = m.tensors[1];
    EXPECT_EQ(bin_loader::stream_tensor_data_from_bin(path.c_str(), {{wrong, e1.offset, e1.nbytes}}, "whisper"), 4);
    EXPECT_TRUE(testkit::logged("whisper: tensor \"dec.b\" byte-size mismatch (.bin says 12, ggml expects 24)", 3));
    // A slot without a destination is refused with the same status 4 as a size mismatch.
    EXPECT_EQ(bin_loader::stream_tensor_data_from_bin(path.c_str(), {{nullptr, 0, 0}}, "whisper"), 4);
    EXPECT_TRUE(testkit::logged("whisper: stream slot has null dst tensor", 3));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    std::filesystem::remove(path);
}

// `status` is the expected return of parse_whisper_bin. `message`, when set, is text that must
// appear in the log. It may be only the start of a line, as in the "(offset=" case.
struct BadCase {
    const char* what;
    std::function<void(BinSpec&)> change;
    int status;
    const char* message;
};

class LegacyBinRefusal : public ::testing::TestWithParam<BadCase> {};

// Each case starts from the valid default spec, so exactly one field differs from a file that
// parses.
TEST_P(LegacyBinRefusal, RefusesWithStatusAndReason) {
    BinSpec layout;
    GetParam().change(layout);
    const std::string path = write_bin(layout);
    WhisperBinModel m;
    testkit::clear_log();
    EXPECT_EQ(bin_loader::parse_whisper_bin(path.c_str(), m), GetParam().status);
    if (GetParam().message) {
        EXPECT_TRUE(testkit::logged(GetParam().message, 3)) << GetParam().message;
    }
    std::filesystem::remove(path);
}

// The parser's type code for q4_0. A dim of 33 is no whole number of blocks, which makes nbytes 0
// and the tensor is refused.
const int32_t k_q4_0 = 2;

INSTANTIATE_TEST_SUITE_P(
    LegacyBinFiles, LegacyBinRefusal,
    ::testing::Values(
        BadCase{"accepted: english vocab", [](BinSpec& s) { s.hp[0] = 51864; }, 0, nullptr},
        BadCase{"accepted: ftype 2001", [](BinSpec& s) { s.hp[10] = 2001; }, 0, nullptr},
        BadCase{"accepted: vocab count n_vocab+64",
                [](BinSpec& s) {
                    // The count may exceed n_vocab by up to 64; the case one further, at 51930, is
                    // refused.
                    s.vocab_count = 51865 + 64;
                    // The tokens grow with the count, so the whole file still reads and the case
                    // tests only the bound.
                    s.tokens.assign(51865 + 64, "x");
                },
                0, nullptr},
        BadCase{"accepted: token of 1024", [](BinSpec& s) { s.tokens[0] = std::string(1024, 'x'); }, 0, nullptr},
        BadCase{"gguf magic", [](BinSpec& s) { s.magic = 0x46554747; }, 4,
                "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
        BadCase{"ftype 31", [](BinSpec& s) { s.hp[10] = 31; }, 5, "hparams do not match a known Whisper geometry"},
        BadCase{"ftype -1", [](BinSpec& s) { s.hp[10] = -1; }, 5, nullptr},
        BadCase{"state not multiple of head", [](BinSpec& s) { s.hp[2] = 9; }, 5, nullptr},
        BadCase{"zero heads", [](BinSpec& s) { s.hp[3] = 0; }, 5, nullptr},
        BadCase{"128 mels with 80 rows", [](BinSpec& s) { s.hp[9] = 128; }, 4,
                "whisper-bin: mel filter n_mel=80 disagrees with hparams n_mels=128"},
        BadCase{"n_fft not 201", [](BinSpec& s) { s.mel_n_fft = 200; }, 4, "mel filter n_fft=200 is not 201"},
        BadCase{"vocab count one too many", [](BinSpec& s) { s.vocab_count = 51865 + 65; }, 4,
                "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
        BadCase{"token 1025", [](BinSpec& s) { s.tokens[1] = std::string(1025, 'x'); }, 4,
                "whisper-bin: vocab token 1 claims absurd length 1025"},
        BadCase{"no tensors", [](BinSpec& s) { s.tensors.clear(); }, 4, "whisper-bin: file declares no tensors"},
        BadCase{"cut in last payload", [](BinSpec& s) { s.cut = 5; }, 4,
                "whisper-bin: tensor \"dec.b\" payload runs past end of file (offset="},
        BadCase{"cut in a header", [](BinSpec& s) { s.cut = 12 + 4 * 1 + 5 + 2; }, 4,
                "whisper-bin: truncated tensor header (after 1 tensors)"},
        BadCase{"cut in dims", [](BinSpec& s) { s.cut = 12 + 5 + 2; }, 4, "whisper-bin: truncated tensor dims"},
        BadCase{"cut in the vocabulary", [](BinSpec& s) { s.tensors.clear(); s.cut = 1; }, 4,
                "whisper-bin: short read on vocab token 2 length"},
        BadCase{"cut in a token body", [](BinSpec& s) { s.tensors.clear(); s.tokens.pop_back(); s.vocab_count = 2; s.cut = 1; }, 4,
                "whisper-bin: short read on vocab token 1 body"},
        BadCase{"cut in the filters", [](BinSpec& s) { s.tensors.clear(); s.tokens.clear(); s.vocab_count = 0; s.cut = 8; }, 4,
                "whisper-bin: short read on mel filterbank (16080 floats)"},
        BadCase{"n_dims 5", [](BinSpec& s) { s.tensors[0].n_dims = 5; }, 4, "whisper-bin: tensor n_dims=5 out of range"},
        BadCase{"name length 257", [](BinSpec& s) { s.tensors[0].name = std::string(257, 'n'); }, 4,
                "whisper-bin: tensor name_len=257 out of range"},
        BadCase{"unknown type", [](BinSpec& s) { s.tensors[0].type = 4; }, 4, "whisper-bin: unknown ttype 4"},
        BadCase{"negative dim", [](BinSpec& s) { s.tensors[0].ne[1] = -2; }, 4, "whisper-bin: tensor dim ne[1]=-2 non-positive"},
        BadCase{"q4_0 of 33", [](BinSpec& s) { s.tensors[0] = {1, "q", k_q4_0, {33}, {}}; }, 4,
                "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
        // Dimensions whose product overflows 64 bits must not wrap to a small payload.
        BadCase{"overflowing dims",
                [](BinSpec& s) { s.tensors[0] = {4, "huge", 0, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, {}}; },
                4, "whisper-bin: tensor \"huge\" has 0 nbytes"},
        BadCase{"payload larger than file",
                [](BinSpec& s) { s.tensors[0] = {2, "big", 0, {0x7fffffff, 4}, {}}; }, 4,
                "whisper-bin: tensor \"big\" payload runs past end of file"}),
    [](const auto& info) {
        // Parameter names must be identifiers, so every non-alphanumeric character becomes '_'.
        // The cast avoids passing a negative char to isalnum.
        std::string n = info.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(LegacyBin, PathStatuses) {
    WhisperBinModel m;
    // A null path gives 1, a missing file 3, and a file that exists but cannot be read gives 4.
    EXPECT_EQ(bin_loader::parse_whisper_bin(nullptr, m), 1);
    EXPECT_EQ(bin_loader::parse_whisper_bin("/nonexistent/model.bin", m), 3);
    const std::string empty = testkit::temp_path("empty.bin");
    std::ofstream(empty).close();
    testkit::clear_log();
    EXPECT_EQ(bin_loader::parse_whisper_bin(empty.c_str(), m), 4);
    EXPECT_TRUE(testkit::logged("whisper-bin: short read on magic", 3));
    // Something is at the path, only it cannot be opened: unreadable, not absent.
    const std::string below_a_file = empty + "/model.bin";
    testkit::clear_log();
    EXPECT_EQ(bin_loader::parse_whisper_bin(below_a_file.c_str(), m), 4);
    EXPECT_TRUE(testkit::logged("whisper-bin: failed to open " + below_a_file, 3));
    std::filesystem::remove(empty);
}

// Sizes come from the element type and its blocks. An unknown type, a partial block or a byte
// count that would overflow gives 0 rather than a wrong size.
TEST(LegacyBin, NbytesFollowsBlocks) {
    EXPECT_EQ(bin_loader::tensor_nbytes(0, {3, 5, 1, 1}), 60u);
    // A row of 64 elements is two 34-byte blocks; two rows make 136 bytes.
    EXPECT_EQ(bin_loader::tensor_nbytes(8, {64, 2, 1, 1}), 2u * 2u * 34u);
    EXPECT_EQ(bin_loader::tensor_nbytes(2, {33, 1, 1, 1}), 0u);
    EXPECT_EQ(bin_loader::tensor_nbytes(4, {32, 1, 1, 1}), 0u);
    EXPECT_EQ(bin_loader::tensor_nbytes(99, {32, 1, 1, 1}), 0u);
    // 2^40 times 2^30 elements at 4 bytes is 2^72 bytes. That exceeds 64 bits, so the result is 0
    // and not a wrapped small value.
    EXPECT_EQ(bin_loader::tensor_nbytes(0, {INT64_C(1) << 40, INT64_C(1) << 30, 1, 1}), 0u);
}

} // namespace
} // namespace transcribe
