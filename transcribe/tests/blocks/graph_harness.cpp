/*
 * Stages test tensors for a CPU ggml backend, runs a caller-built graph on them and compares
 * against an external reference script. Tensors are created in a metadata-only context while their
 * bytes wait in a queue; named float tensors are also written as files plus a manifest line in a
 * temporary directory that the script reads. upload allocates backend memory for the queued
 * tensors and copies their bytes; run calls it first, then builds, allocates and computes the
 * graph and reads the output. references passes one or more harness directories to the script in a
 * single run and reads each directory's out.f32.
 */
#include "graph_harness.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ggml-cpu.h"
#include "gguf_fixture.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe::blocks_test {

// Round-trips each value through f16, so the floats written for the reference equal what an F16
// tensor actually holds.
std::vector<float> round_f16(std::vector<float> v) {
    for (float& x : v)
        x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

Harness::Harness() {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, 2);
    // no_alloc is true: the context holds metadata for up to 4096 tensors, and their memory comes
    // later from upload.
    ggml_init_params ip{4096 * ggml_tensor_overhead(), nullptr, true};
    data_ctx_ = ggml_init(ip);
    dir_ = testkit::temp_path("blocks_ref");
    std::filesystem::create_directories(dir_);
}

Harness::~Harness() {
    for (auto* b : buffers_)
        ggml_backend_buffer_free(b);
    ggml_free(data_ctx_);
    ggml_backend_free(backend_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

// Appends one manifest line per tensor: the name, then its dimensions as padded to four by the
// caller, e.g. "w 3 2 1 1" for a {3,2} tensor.
void Harness::put(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& data) {
    testkit::write_f32_file(dir_ + "/" + name + ".f32", data);
    std::ofstream m(dir_ + "/manifest.txt", std::ios::app);
    m << name;
    for (int64_t n : ne)
        m << ' ' << n;
    m << '\n';
}

ggml_tensor* Harness::tensor(const std::string& name, std::vector<int64_t> ne, std::vector<float> data,
                             ggml_type type) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(data_ctx_, type, ne[0], ne[1], ne[2], ne[3]);
    // The value count must equal the product of the four dimensions, e.g. 12 values for {4,3}.
    if (static_cast<int64_t>(data.size()) != ggml_nelements(t)) throw std::runtime_error("size mismatch: " + name);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (type == GGML_TYPE_F16) {
        // Rounding happens before both the conversion and put, so the file given to the reference
        // matches the uploaded F16 bits.
        data = round_f16(std::move(data));
        ggml_fp32_to_fp16_row(data.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), ggml_nelements(t));
    } else {
        std::memcpy(bytes.data(), data.data(), bytes.size());
    }
    pending_.emplace_back(t, std::move(bytes));
    // Unnamed tensors are still uploaded, but they get no name and no file for the reference.
    if (!name.empty()) {
        ggml_set_name(t, name.c_str());
        put(name, ne, data);
    }
    return t;
}

ggml_tensor* Harness::random(const std::string& name, std::vector<int64_t> ne, uint64_t seed, float scale,
                             ggml_type type) {
    int64_t n = 1;
    // With an empty ne, n stays 1 and tensor() pads the shape to 1×1×1×1.
    for (int64_t d : ne)
        n *= d;
    return tensor(name, std::move(ne), testkit::random_normal(static_cast<size_t>(n), seed, scale), type);
}

ggml_tensor* Harness::ints(std::vector<int64_t> ne, const std::vector<int32_t>& data) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(data_ctx_, GGML_TYPE_I32, ne[0], ne[1], ne[2], ne[3]);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    std::memcpy(bytes.data(), data.data(), bytes.size());
    pending_.emplace_back(t, std::move(bytes));
    return t;
}

ggml_tensor* Harness::rows_i64(const std::vector<int64_t>& data) {
    ggml_tensor* t = ggml_new_tensor_1d(data_ctx_, GGML_TYPE_I64, static_cast<int64_t>(data.size()));
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    std::memcpy(bytes.data(), data.data(), bytes.size());
    pending_.emplace_back(t, std::move(bytes));
    return t;
}

ggml_tensor* Harness::zeros(std::vector<int64_t> ne, ggml_type type) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(data_ctx_, type, ne[0], ne[1], ne[2], ne[3]);
    pending_.emplace_back(t, std::vector<uint8_t>(ggml_nbytes(t), 0));
    return t;
}

void Harness::upload() {
    // Each non-empty upload adds one backend buffer, which stays in buffers_ until the harness is
    // destroyed; the queued bytes can only be copied once that memory exists.
    if (pending_.empty()) return;
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(data_ctx_, backend_);
    if (!buf) throw std::runtime_error("could not allocate test tensors");
    buffers_.push_back(buf);
    for (auto& [t, bytes] : pending_)
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    pending_.clear();
}

std::vector<float> Harness::run(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*)>& build,
                                const std::function<void()>& before_compute,
                                const std::function<void()>& after_compute) {
    upload();
    const size_t n_nodes = 16384;
    // The graph context is also no_alloc; node memory comes from the graph allocator, and 16384
    // bounds the graph size.
    ggml_init_params ip{n_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(n_nodes, false), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, n_nodes, false);
    ggml_tensor* out = build(ctx, gf);
    std::vector<float> result;
    if (out) {
        // Marking the output stops the allocator from reusing its memory for later nodes before it
        // is read.
        ggml_set_output(out);
        ggml_build_forward_expand(gf, out);
    }
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (!ggml_gallocr_alloc_graph(galloc, gf)) throw std::runtime_error("graph allocation failed");
    // before_compute runs after allocation, so it can write into graph tensors; after_compute runs
    // before the allocator is freed, so those tensors are still readable.
    if (before_compute) before_compute();
    if (ggml_backend_graph_compute(backend_, gf) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
    if (out) result = read(out);
    if (after_compute) after_compute();
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    return result;
}

std::vector<float> Harness::read(ggml_tensor* t) const {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    // Only F32 and F16 are converted to floats; any other type throws.
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
        ggml_fp16_to_fp32_row(h.data(), out.data(), static_cast<int64_t>(out.size()));
    } else {
        throw std::runtime_error("read: unsupported type");
    }
    return out;
}

void Harness::write(ggml_tensor* t, const std::vector<float>& data) {
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, data.data(), 0, ggml_nbytes(t));
    } else {
        std::vector<ggml_fp16_t> h(data.size());
        ggml_fp32_to_fp16_row(data.data(), h.data(), static_cast<int64_t>(data.size()));
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    }
}

std::vector<float> Harness::reference(const std::string& script, const std::vector<std::string>& args) {
    return references(script, {{this, args}}).front();
}

std::vector<std::vector<float>> Harness::references(const std::string& script,
                                                    const std::vector<ReferenceCall>& calls) {
    std::vector<std::string> a;
    for (const ReferenceCall& c : calls) {
        // Calls are joined into one argument list, e.g. dir1 a b -- dir2 c for two calls.
        if (!a.empty()) a.push_back("--");
        a.push_back(c.harness->dir_);
        a.insert(a.end(), c.args.begin(), c.args.end());
        // Removing any earlier out.f32 first ensures a file left by a previous run cannot be read
        // as this run's output.
        std::filesystem::remove(c.harness->dir_ + "/out.f32");
    }
    const int rc = testkit::run_reference(std::string(ORVIK_BLOCKS_TEST_DIR) + "/" + script, a);
    if (rc != 0) throw std::runtime_error("reference script failed: " + script);
    std::vector<std::vector<float>> out;
    for (const ReferenceCall& c : calls)
        out.push_back(testkit::read_f32_file(c.harness->dir_ + "/out.f32"));
    return out;
}

} // namespace transcribe::blocks_test
