/*
 * Checks `pack_gate_up`, which gives each block one tensor holding its gate projection followed by
 * its up projection. When up lies right after gate in the same buffer, the result is a view
 * aliasing gate's data; otherwise, or when `TRANSCRIBE_NO_GATE_UP_ALIAS` is set, both are copied
 * into a buffer owned by `PackedGateUpHandles`, which `handles.free()` releases. The fixture
 * builds two adjacent blocks and one split across buffers with known values, so every packed
 * tensor can be checked. Each call logs one summary line, or a reason for refusal, under the given
 * family name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blocks/causal_lm_gate_up.h"
#include "ggml-cpu.h"
#include "log_lines.h"

namespace transcribe::causal_lm {
namespace {

// 8 x 4 floats is 128 bytes, so the packed tensor of one block is 256 bytes and a width of 5 gives
// 320.
constexpr int kEmbd = 8, kFf = 4; // 128 bytes per F32 projection: back to back in one buffer

// Weights of `n` blocks: gate_i and up_i in one buffer, in that order, plus an extra block
// whose gate and up live in different buffers.
class GateUpPacking : public testing::Test {
protected:
    // Contexts are metadata-only; tensors get storage from `ggml_backend_alloc_ctx_tensors`, which
    // places them in one buffer in creation order.
    void SetUp() override {
        backend = ggml_backend_cpu_init();
        ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        other_ctx = ggml_init(ip);
        // Blocks 0 and 1 are created as gate, up, gate, up, so each up directly follows its gate.
        for (int i = 0; i < 2; ++i) {
            gate.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kFf));
            up.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kFf));
        }
        gate.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kFf));
        // Block 2's up lives in a second context and buffer, so it cannot be aliased.
        up.push_back(ggml_new_tensor_2d(other_ctx, GGML_TYPE_F32, kEmbd, kFf));
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        other_buf = ggml_backend_alloc_ctx_tensors(other_ctx, backend);
        for (size_t i = 0; i < gate.size(); ++i) {
            std::vector<float> g(kEmbd * kFf), u(kEmbd * kFf);
            for (size_t j = 0; j < g.size(); ++j) {
                // Gate i holds 100i + j and up i holds the negative, so any mix-up of block or
                // order shows.
                g[j] = static_cast<float>(100 * i + j);
                u[j] = -static_cast<float>(100 * i + j);
            }
            ggml_backend_tensor_set(gate[i], g.data(), 0, ggml_nbytes(gate[i]));
            ggml_backend_tensor_set(up[i], u.data(), 0, ggml_nbytes(up[i]));
        }
        packed.assign(gate.size(), nullptr);
        // The log is cleared and the variable unset so each test starts with aliasing on and no
        // prior output.
        testkit::captured_log().clear();
        ::unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    }
    void TearDown() override {
        handles.free();
        ggml_backend_buffer_free(buf);
        ggml_backend_buffer_free(other_buf);
        ggml_free(ctx);
        ggml_free(other_ctx);
        ggml_backend_free(backend);
        ::unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    }
    // Entry i points its output at `packed[i]`, which `pack_gate_up` fills.
    std::vector<GateUpEntry> entries(size_t n) {
        std::vector<GateUpEntry> e;
        for (size_t i = 0; i < n; ++i)
            e.push_back({gate[i], up[i], &packed[i]});
        return e;
    }
    void expect_packed_values(size_t i) {
        // The packed tensor is gate's values followed by up's, each half `kEmbd * kFf` floats.
        std::vector<float> got(2 * kEmbd * kFf);
        ggml_backend_tensor_get(packed[i], got.data(), 0, ggml_nbytes(packed[i]));
        for (size_t j = 0; j < got.size() / 2; ++j) {
            EXPECT_EQ(got[j], static_cast<float>(100 * i + j));
            EXPECT_EQ(got[got.size() / 2 + j], -static_cast<float>(100 * i + j));
        }
    }

    ggml_backend_t backend = nullptr;
    ggml_context *ctx = nullptr, *other_ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr, other_buf = nullptr;
    std::vector<ggml_tensor*> gate, up, packed;
    PackedGateUpHandles handles;
};

TEST_F(GateUpPacking, AdjacentWeightsAreAliasedInPlace) {
    ASSERT_EQ(pack_gate_up(backend, kEmbd, kFf, entries(2), handles, "fam"), TRANSCRIBE_STATUS_OK);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_NE(packed[i], nullptr);
        // Same data pointer means the packed tensor is a view over gate with up right after it.
        EXPECT_EQ(packed[i]->data, gate[i]->data);
        EXPECT_EQ(packed[i]->ne[1], 2 * kFf);
        expect_packed_values(i);
    }
    // Nothing was copied, so no buffer is owned.
    EXPECT_EQ(handles.buf, nullptr);
    ASSERT_EQ(testkit::captured_log().size(), 1u);
    EXPECT_EQ(testkit::captured_log()[0].level, 1);
    // 2 x 256 bytes rounds to 0.0 MiB.
    EXPECT_EQ(testkit::captured_log()[0].text, "fam: gate+up aliased for 2/2 blocks (0.0 MiB not duplicated)");
}

TEST_F(GateUpPacking, MixedBlocksReportWhyTheRestWereCopied) {
    ASSERT_EQ(pack_gate_up(backend, kEmbd, kFf, entries(3), handles, "fam"), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(packed[0]->data, gate[0]->data);
    EXPECT_NE(packed[2]->data, gate[2]->data);
    // Only the split block needed copying, but that alone makes the handles own a buffer.
    EXPECT_NE(handles.buf, nullptr);
    for (size_t i = 0; i < 3; ++i)
        expect_packed_values(i);
    EXPECT_TRUE(testkit::logged(
        "fam: gate+up aliased for 2/3 blocks (0.0 MiB not duplicated); copied gate/up in different buffers x1"));
}

TEST_F(GateUpPacking, DisabledAliasingCopiesEveryBlock) {
    ::setenv("TRANSCRIBE_NO_GATE_UP_ALIAS", "1", 1);
    ASSERT_EQ(pack_gate_up(backend, kEmbd, kFf, entries(3), handles, "fam"), TRANSCRIBE_STATUS_OK);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(packed[i]->data, gate[i]->data);
        expect_packed_values(i);
    }
    ASSERT_EQ(testkit::captured_log().size(), 1u);
    EXPECT_EQ(testkit::captured_log()[0].text,
              "fam: gate+up packed by copying (3 blocks; disabled by TRANSCRIBE_NO_GATE_UP_ALIAS x3)");

    // The copies' buffer is released through the library's contained free.
    ::setenv("TRANSCRIBE_TEST_TEARDOWN_THROW", "1", 1);
    handles.free();
    ::unsetenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
    EXPECT_EQ(handles.buf, nullptr);
    EXPECT_EQ(handles.ctx, nullptr);
    EXPECT_TRUE(testkit::logged("ggml_backend_buffer_free threw during teardown (contained"));
}

TEST_F(GateUpPacking, RefusesBadArgumentsAndMismatchedEntries) {
    // An intermediate size of 0 is refused before any entry is looked at.
    EXPECT_EQ(pack_gate_up(backend, kEmbd, 0, entries(1), handles, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(testkit::logged("fam: pack_gate_up invalid args (hidden=8 intermediate=0 n=1)"));
    EXPECT_EQ(pack_gate_up(backend, kEmbd, kFf, {}, handles, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);

    auto e = entries(2);
    e[1].up = nullptr;
    EXPECT_EQ(pack_gate_up(backend, kEmbd, kFf, e, handles, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(testkit::logged("fam: pack_gate_up entry 1 has null member"));
    // The handles are released between refusals so each call starts with none.
    handles.free();

    // A packed width that does not match the two projections.
    EXPECT_EQ(pack_gate_up(backend, kEmbd, kFf + 1, entries(1), handles, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // 8 x 2 x 5 floats is 320 bytes, against 128 bytes each for gate and up.
    EXPECT_TRUE(testkit::logged("fam: pack_gate_up entry 0 size mismatch (320 vs 128 + 128)"));
    handles.free();

    ggml_init_params ip{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* c16 = ggml_init(ip);
    ggml_tensor* up16 = ggml_new_tensor_2d(c16, GGML_TYPE_F16, kEmbd, kFf);
    ggml_tensor* out = nullptr;
    EXPECT_EQ(pack_gate_up(backend, kEmbd, kFf, {{gate[0], up16, &out}}, handles, "fam"),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The numbers are ggml's type codes: 0 for F32 gate and 1 for F16 up.
    EXPECT_TRUE(testkit::logged("fam: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"));
    ggml_free(c16);
}

} // namespace
} // namespace transcribe::causal_lm
