// Opening model files: only regular files, never waiting on a FIFO, and GGUF headers that
// ggml's reader would take with undefined behaviour, or with a quadratic cost, refused before
// it sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "gguf.h"
#include "gguf_fixture.h"
#include "log_lines.h"
#include "weights/model_file.h"

namespace transcribe {
namespace {

std::string gguf_header(uint64_t n_tensors, uint64_t n_kv) {
    std::string b = "GGUF";
    auto put = [&](auto v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(uint32_t(3));
    put(n_tensors);
    put(n_kv);
    return b;
}

template <typename T> void put(std::string& b, T v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); }

void put_string(std::string& b, const std::string& s) {
    put(b, uint64_t(s.size()));
    b += s;
}

std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = testkit::temp_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// One tensor record of the given shape and type code.
std::string one_tensor(std::vector<int64_t> ne, int32_t type) {
    std::string b = gguf_header(1, 0);
    put_string(b, "t");
    put(b, uint32_t(ne.size()));
    for (int64_t d : ne) put(b, d);
    put(b, type);
    put(b, uint64_t(0));
    return b;
}

std::string one_key(uint32_t type) {
    std::string b = gguf_header(0, 1);
    put_string(b, "k");
    put(b, type);
    put(b, uint32_t(7));
    return b;
}

TEST(ModelFile, RefusesHeadersGgmlsReaderCannotTakeSafely) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    };
    std::string array_of_unknown = gguf_header(0, 1);
    put_string(array_of_unknown, "k");
    put(array_of_unknown, uint32_t(GGUF_TYPE_ARRAY));
    put(array_of_unknown, uint32_t(99));
    put(array_of_unknown, uint64_t(0));
    const Case cases[] = {
        {"unknown tensor type", one_tensor({4}, 1000), "tensor 0 has the unknown type 1000"},
        {"negative tensor type", one_tensor({4}, -1), "tensor 0 has the unknown type -1"},
        {"element count overflows", one_tensor({int64_t(1) << 40, int64_t(1) << 40}, 0),
         "tensor 0 has more elements than an int64 holds"},
        {"unknown key type", one_key(77), "key 0 has an unknown value type"},
        {"array of an unknown type", array_of_unknown, "key 0 has an unknown value type"},
        // ggml's reader checks each key and tensor name against all before it: the counts are
        // held to what a model has, so that a small file cannot cost minutes of comparisons.
        {"too many keys", gguf_header(0, 8193), "8193 keys are more than 8192 a model may have"},
        {"too many tensors", gguf_header(16385, 0), "16385 tensors are more than 16384 a model may have"},
    };
    for (const Case& c : cases) {
        const std::string path = write("hostile.gguf", c.bytes);
        testkit::clear_log();
        EXPECT_EQ(open_gguf_file(path.c_str(), true, nullptr), nullptr) << c.what;
        EXPECT_TRUE(testkit::logged(c.line, 3)) << c.what;
        std::remove(path.c_str());
    }
}

TEST(ModelFile, OpensRegularFilesOnly) {
    testkit::GgufFixture f;
    f.set_str("general.architecture", "x").set_arr_str("names", {"a", "b"}).add_tensor("w", {4, 2}, std::vector<float>(8, 1.0f));
    const std::string path = testkit::temp_path("fine.gguf");
    ASSERT_TRUE(f.write(path));
    gguf_context* ctx = open_gguf_file(path.c_str(), true, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(ctx), 1);
    gguf_free(ctx);

    const std::string fifo = testkit::temp_path("model.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string why;
    EXPECT_FALSE(open_model_file(fifo.c_str(), &why)); // returns at once: no writer is waited for
    EXPECT_EQ(why, "not a regular file");
    EXPECT_FALSE(open_model_file(std::filesystem::temp_directory_path().c_str(), &why));
    EXPECT_EQ(why, "not a regular file");
    std::remove(fifo.c_str());
    std::remove(path.c_str());
}

} // namespace
} // namespace transcribe
