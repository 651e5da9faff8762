#pragma once
// Runs small graphs on the CPU back-end for the block tests, and hands the same tensors to
// a Python reference through a folder of raw float files with a shape manifest.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::blocks_test {

class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // A tensor with data (ne innermost first). F16 tensors round the values; the reference
    // sees the rounded ones. Named tensors are written to the reference folder.
    ggml_tensor* tensor(const std::string& name, std::vector<int64_t> ne, std::vector<float> data,
                        ggml_type type = GGML_TYPE_F32);
    ggml_tensor* random(const std::string& name, std::vector<int64_t> ne, uint64_t seed, float scale = 0.3f,
                        ggml_type type = GGML_TYPE_F32);
    ggml_tensor* ints(std::vector<int64_t> ne, const std::vector<int32_t>& data);
    ggml_tensor* rows_i64(const std::vector<int64_t>& data);
    // A zero tensor with memory, for caches the graphs write.
    ggml_tensor* zeros(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32);
    // Allocates and uploads everything created so far (called by run when needed).
    void upload();

    // Builds a graph in a fresh context and computes it; returns the output as floats.
    // A null output returns an empty vector.
    // `before_compute` runs after allocation, to fill inputs the graph created itself;
    // `after_compute` runs while the graph's tensors still hold their values.
    std::vector<float> run(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
                           const std::function<void()>& before_compute = {},
                           const std::function<void()>& after_compute = {});

    std::vector<float> read(ggml_tensor* t) const;
    void write(ggml_tensor* t, const std::vector<float>& data);

    // The reference folder and the python reference call: script in this test folder,
    // extra key=value arguments; returns the script's output file.
    const std::string& dir() const { return dir_; }
    void put(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& data);
    std::vector<float> reference(const std::string& script, const std::vector<std::string>& args);

    struct ReferenceCall {
        Harness* harness;
        std::vector<std::string> args;
    };
    // Several cases in one reference process (torch is slow to import); one output per call.
    static std::vector<std::vector<float>> references(const std::string& script,
                                                      const std::vector<ReferenceCall>& calls);

    ggml_backend_t backend() const { return backend_; }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_context* data_ctx_ = nullptr;
    std::vector<ggml_backend_buffer_t> buffers_;
    std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> pending_;
    std::string dir_;
    std::string manifest_;
};

std::vector<float> round_f16(std::vector<float> v);

} // namespace transcribe::blocks_test
