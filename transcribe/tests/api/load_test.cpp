/*
 * Tests transcribe_model_load_file and the family lookups behind it, using fake families. The
 * fakes' calls are counted in test::record() and their behaviour is set through test::script().
 * Each test writes a small GGUF file, or raw bytes, to a temp path, loads it, and checks the
 * returned status, the out pointer, the log and the record. The cases cover several areas:
 * argument and params-record checks, choosing the container from the leading bytes, and
 * architecture and variant keys. They also cover role bits against the family's hook tables,
 * failures inside a family's load, the built-in family table and extension-kind queries. SetUp
 * resets the fakes and the log, so counters such as loads and models_destroyed start at zero in
 * every test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/arch.h"
#include "core_test_support.h"
#include "fake_families.h"
#include "gguf_fixture.h"
#include "transcribe.h"

namespace {

using namespace transcribe;
using testkit::GgufFixture;

class Load : public ::testing::Test {
protected:
    // Log capture and fake reset must come first; later checks read counters that assume nothing
    // ran before the test.
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
    }
    // A failed write is recorded as a test failure, but the path is still returned, so the load
    // that follows fails with its own status.
    std::string gguf(GgufFixture& f) {
        const std::string path = testkit::temp_path("model.gguf");
        EXPECT_TRUE(f.write(path));
        return path;
    }
    // A negative roles value leaves fake.roles out. Otherwise the value is written, and the
    // RolesMustHaveTheirSlots cases show it reported as the model's role bits, e.g. 0x10.
    std::string gguf_of(const char* arch, int roles = -1) {
        GgufFixture f;
        f.set_str("general.architecture", arch);
        if (roles >= 0) f.set_u32("fake.roles", uint32_t(roles));
        return gguf(f);
    }
    transcribe_status load(const std::string& path, transcribe_model** out,
                           const transcribe_model_load_params* params = nullptr) {
        return transcribe_model_load_file(path.c_str(), params, out);
    }
};

// The out pointer starts as a non-null sentinel so the test can see that a refused call still
// resets it to null.
TEST_F(Load, NullArguments) {
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe_model_load_file("x", nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(m, nullptr);
}

TEST_F(Load, LoadParamsAreCheckedAndCopied) {
    const std::string path = gguf_of("fake_asr");
    transcribe_model* m = nullptr;
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);

    // A size of 23 is refused before any family load runs, which the loads counter of 0 confirms.
    p.struct_size = 23;
    EXPECT_EQ(load(path, &m, &p), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(test::record().loads, 0);

    // Both an out-of-range value and a negative backend are refused, and each is logged at level 3
    // with the number requested.
    for (int backend : {7, -1}) {
        transcribe_model_load_params_init(&p);
        p.backend = backend;
        testkit::clear_log();
        EXPECT_EQ(load(path, &m, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(testkit::logged("transcribe_model_load_file: invalid backend request " + std::to_string(backend), 3));
    }

    // An older 24-byte record: no_mmap takes its default whatever lies beyond it.
    unsigned char bytes[32];
    std::memset(bytes, 0xFF, sizeof bytes);
    transcribe_model_load_params_init(&p);
    p.struct_size = 24;
    p.backend = TRANSCRIBE_BACKEND_CPU;
    std::memcpy(bytes, &p, 24);
    ASSERT_EQ(load(path, &m, reinterpret_cast<const transcribe_model_load_params*>(bytes)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(test::record().load_params.struct_size, 24u);
    EXPECT_EQ(test::record().load_params.backend, TRANSCRIBE_BACKEND_CPU);
    EXPECT_FALSE(test::record().load_params.no_mmap);
    transcribe_model_free(m);

    // A full record's no_mmap byte is normalised to 0/1.
    transcribe_model_load_params_init(&p);
    std::memcpy(bytes, &p, sizeof p);
    // Offset 24 is where no_mmap sits in the full record, as the read-back below relies on. A
    // stored 2 must reach the family as 1.
    bytes[24] = 2;
    ASSERT_EQ(load(path, &m, reinterpret_cast<const transcribe_model_load_params*>(bytes)), TRANSCRIBE_STATUS_OK);
    unsigned char seen;
    std::memcpy(&seen, reinterpret_cast<const unsigned char*>(&test::record().load_params) + 24, 1);
    EXPECT_EQ(seen, 1);
    transcribe_model_free(m);
}

// Builds a legacy container: the four magic bytes followed by tail.
std::string legacy(const std::string& tail) { return std::string("lmgg", 4) + tail; }
// Copies the four bytes of v in host byte order.
std::string u32le(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(Load, FirstBytesPickTheContainer) {
    struct Case {
        const char* what;
        std::string bytes;
        transcribe_status status;
        int whisper;
        int silero;
    };
    // Fewer than four bytes, or unknown leading bytes, are refused. The magic alone loads as
    // legacy whisper. Only a length of 10 followed by exactly "silero-16k" picks silero; a
    // different length, a different tag or a short tag all fall back to whisper.
    const Case cases[] = {
        {"three bytes", "abc", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, 0, 0},
        {"not gguf", "hello, this is not a model file", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, 0, 0},
        {"magic only", legacy(""), TRANSCRIBE_STATUS_OK, 1, 0},
        {"silero tag", legacy(u32le(10) + "silero-16k"), TRANSCRIBE_STATUS_OK, 0, 1},
        {"other tag", legacy(u32le(10) + "silero-16X"), TRANSCRIBE_STATUS_OK, 1, 0},
        {"short tag", legacy(u32le(10) + "silero"), TRANSCRIBE_STATUS_OK, 1, 0},
        {"other length", legacy(u32le(9) + "silero-16k"), TRANSCRIBE_STATUS_OK, 1, 0},
    };
    for (const Case& c : cases) {
        test::reset_fakes();
        const std::string path = test::write_bytes("bytes.bin", c.bytes);
        transcribe_model* m = nullptr;
        EXPECT_EQ(load(path, &m), c.status) << c.what;
        EXPECT_EQ(test::record().legacy_whisper, c.whisper) << c.what;
        EXPECT_EQ(test::record().legacy_silero, c.silero) << c.what;
        EXPECT_EQ(m != nullptr, c.status == TRANSCRIBE_STATUS_OK) << c.what;
        transcribe_model_free(m);
        std::remove(path.c_str());
    }
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    // A missing file has its own status, while an existing path that is a directory is reported as
    // a load error.
    EXPECT_EQ(load("/nonexistent/dir/model.gguf", &m), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(load(std::filesystem::temp_directory_path().string(), &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

// Opening a FIFO for reading waits for a writer that may never come; the library opens
// model files without waiting and reads only regular files, so the load is refused at once.
TEST_F(Load, RefusesAFifoWithoutWaitingForAWriter) {
    // Writing and then removing a file is only a way to get a fresh temp path where the FIFO is
    // created.
    const std::string path = test::write_bytes("model.fifo", "");
    std::remove(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The load runs on its own thread so that a blocking open cannot hang the test process, and
    // the wait below can time out instead.
    auto loading = std::async(std::launch::async, [&] {
        transcribe_model* m = nullptr;
        const transcribe_status st = load(path, &m);
        transcribe_model_free(m);
        return st;
    });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits for a writer";
        ::close(::open(path.c_str(), O_WRONLY)); // lets the waiting open return
    }
    // get() waits for the load to finish. If the writer was opened above, this is the point where
    // the load returns.
    EXPECT_EQ(loading.get(), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    std::remove(path.c_str());
}

TEST_F(Load, ArchitectureAndVariantKeys) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> keys;
        transcribe_status status;
    };
    // general.architecture must be a string that matches a family name exactly, case included.
    // stt.variant and the capability keys must have their expected types. A family with no load
    // hook answers TRANSCRIBE_STATUS_NOT_IMPLEMENTED.
    const Case cases[] = {
        {"no architecture", [](GgufFixture&) {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"architecture as integer", [](GgufFixture& f) { f.set_u32("general.architecture", 1); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"architecture as list", [](GgufFixture& f) { f.set_arr_str("general.architecture", {"fake_asr"}); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"unknown architecture", [](GgufFixture& f) { f.set_str("general.architecture", "nope"); },
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
        {"case differs", [](GgufFixture& f) { f.set_str("general.architecture", "Whisper"); },
         TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
        {"variant not a string",
         [](GgufFixture& f) { f.set_str("general.architecture", "fake_asr").set_u32("stt.variant", 2); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
        {"table without load", [](GgufFixture& f) { f.set_str("general.architecture", "fake_noload"); },
         TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
        {"capability key of another type",
         [](GgufFixture& f) { f.set_str("general.architecture", "fake_asr").set_str("stt.capability.translate", "y"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case& c : cases) {
        test::reset_fakes();
        GgufFixture f;
        c.keys(f);
        transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
        EXPECT_EQ(load(gguf(f), &m), c.status) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
        // A model is destroyed only when a family load actually ran and a key check after it
        // failed. A missing architecture fails before any load, so the expected count there is 0.
        EXPECT_EQ(test::record().models_destroyed, test::record().loads > 0 && c.status == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR ? 1 : 0)
            << c.what;
    }
}

TEST_F(Load, ModelGetsTheFilesStringKeysAndVariant) {
    GgufFixture f;
    // fake.n is a u32, so it must not show up in string_kvs, which keeps only string-valued keys.
    f.set_str("general.architecture", "fake_asr").set_str("tokenizer.ggml.model", "bpe").set_u32("fake.n", 3);
    transcribe_model* m = nullptr;
    ASSERT_EQ(load(gguf(f), &m), TRANSCRIBE_STATUS_OK);
    // With no stt.variant key the family receives an empty variant, yet the model reports
    // "default".
    EXPECT_EQ(test::record().loaded_variant, "");
    EXPECT_EQ(m->variant, "default");
    const std::map<std::string, std::string> expected{{"general.architecture", "fake_asr"},
                                                      {"tokenizer.ggml.model", "bpe"}};
    EXPECT_EQ(m->string_kvs, expected);
    EXPECT_EQ(m->roles, TRANSCRIBE_ROLE_ASR);
    transcribe_model_free(m);

    GgufFixture v;
    v.set_str("general.architecture", "fake_asr").set_str("stt.variant", "tiny");
    ASSERT_EQ(load(gguf(v), &m), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(m->variant, "tiny");
    transcribe_model_free(m);
}

TEST_F(Load, RolesMustHaveTheirSlots) {
    struct Case {
        const char* arch;
        int roles;
        transcribe_status status;
        const char* reason;
    };
    // From the cases, the role bits are ASR 0x1, DIARIZE 0x2, LANGID 0x4 and VAD 0x8; 0x10 is
    // unknown. Each role needs its hooks: ASR needs init_context and run, and each other role
    // needs its ops table. Roles 0x3 on fake_asr fails because fake_asr has no diarize table.
    const Case cases[] = {
        {"fake_asr", 0, TRANSCRIBE_STATUS_OK, nullptr},
        {"fake_vad", 8, TRANSCRIBE_STATUS_OK, nullptr},
        {"fake_langid", 4, TRANSCRIBE_STATUS_OK, nullptr},
        {"fake_diar", 2, TRANSCRIBE_STATUS_OK, nullptr},
        {"fake_bare", 0, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "arch 'fake_bare' serves no role (roles 0x0)"},
        {"fake_asr", 16, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "arch 'fake_asr' sets an unknown role bit (roles 0x10)"},
        {"fake_bare", 1, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "sets the ASR role without init_context / run hooks"},
        {"fake_asr", 3, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "sets the DIARIZE role without a diarize ops table (roles 0x3)"},
        {"fake_asr", 5, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "sets the LANGID role without a langid ops table"},
        {"fake_bare", 8, TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'fake_bare' sets the VAD role without a vad ops table (roles 0x8)"},
    };
    for (const Case& c : cases) {
        test::reset_fakes();
        testkit::clear_log();
        transcribe_model* m = nullptr;
        EXPECT_EQ(load(gguf_of(c.arch, c.roles), &m), c.status) << c.arch << " " << c.roles;
        if (c.reason) {
            EXPECT_TRUE(testkit::logged(c.reason, 3)) << c.reason;
            EXPECT_EQ(m, nullptr);
            // A model whose role bits are refused has already been built, so it is destroyed
            // exactly once and not handed back.
            EXPECT_EQ(test::record().models_destroyed, 1);
        }
        transcribe_model_free(m);
    }
}

TEST_F(Load, FamilyFailuresLeaveNoModel) {
    struct Case {
        const char* what;
        std::function<void(test::FakeScript&)> setup;
        transcribe_status status;
        const char* line;
    };
    // load_throws picks the failure: 1 maps to out of memory, 2 to an exception with a message,
    // and 3 to something that is not an exception type. In the first case the family returns an
    // error status but has still built a model, and that model must not reach the caller.
    const Case cases[] = {
        {"status with model", [](auto& s) { s.load_status = TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT; s.load_makes_model_on_failure = true; },
         TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT, nullptr},
        {"out of memory", [](auto& s) { s.load_throws = 1; }, TRANSCRIBE_STATUS_OUT_OF_MEMORY,
         "transcribe_model_load_file: out of memory"},
        {"exception", [](auto& s) { s.load_throws = 2; }, TRANSCRIBE_STATUS_BACKEND_ERROR,
         "transcribe_model_load_file: caught backend exception: scripted failure"},
        {"anything else", [](auto& s) { s.load_throws = 3; }, TRANSCRIBE_STATUS_BACKEND_ERROR,
         "transcribe_model_load_file: caught unknown backend exception"},
    };
    for (const Case& c : cases) {
        test::reset_fakes();
        testkit::clear_log();
        c.setup(test::script());
        transcribe_model* m = nullptr;
        EXPECT_EQ(load(gguf_of("fake_asr"), &m), c.status) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
        if (c.line) { EXPECT_TRUE(testkit::logged(c.line, 3)) << c.what; }
    }
    test::reset_fakes();
    EXPECT_EQ(test::record().models_destroyed, 0);

    // A hook that succeeds without a model: success with no model.
    test::script().load_returns_no_model = true;
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(load(gguf_of("fake_asr"), &m), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(m, nullptr);
}

TEST_F(Load, EveryFamilyNameFindsItsTable) {
    const char* names[] = {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                           "canary_qwen", "whisper", "moonshine", "moonshine_streaming", "sensevoice",
                           "funasr_nano", "gigaam", "granite_speech", "granite_speech_nar", "medasr", "moss",
                           "sortformer", "granite_speech5_ctc", "ecapa_tdnn", "silero_vad"};
    seam::set_dispatch_override(nullptr);
    for (const char* name : names) {
        const Arch* a = find_arch(name);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_STREQ(a->name, name);
        EXPECT_NE(a->load, nullptr) << name;
        // A family not built in yet answers "not implemented" instead of loading.
        const bool stub = !a->init_context && !a->vad_ops && !a->langid_ops && !a->diarize_ops;
        if (!stub) continue;
        testkit::clear_log();
        transcribe_model* m = nullptr;
        EXPECT_EQ(load(gguf_of(name), &m), TRANSCRIBE_STATUS_NOT_IMPLEMENTED) << name;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(testkit::logged(std::string(name) + ": this family is not built into this library", 3)) << name;
    }
    // Lookup is by exact name: a null name, or a trailing space, finds nothing.
    EXPECT_EQ(find_arch(nullptr), nullptr);
    EXPECT_EQ(find_arch("whisper "), nullptr);
}

TEST_F(Load, AcceptsExtKindAsksTheFamily) {
    const uint32_t whrn = TRANSCRIBE_EXT_KIND_WHISPER_RUN;
    test::script().accepted_run_kinds = {whrn};
    // Only fake_asr consults script().accepted_run_kinds, which is why the bare family refuses the
    // same kind below.
    test::FakeModel* asr = test::make_model(&test::fake_asr_arch, 1);
    test::FakeModel* bare = test::make_model(&test::fake_bare_arch, 1);
    // Acceptance is per slot: the same kind is accepted for RUN but not for STREAM.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(asr, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(asr, TRANSCRIBE_EXT_SLOT_STREAM, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(bare, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    // A model with no arch is answered false rather than followed.
    asr->arch = nullptr;
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(asr, TRANSCRIBE_EXT_SLOT_RUN, whrn));
    transcribe_model_free(asr);
    transcribe_model_free(bare);
}

} // namespace
