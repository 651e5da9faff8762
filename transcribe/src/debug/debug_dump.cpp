/*
 * Writes named fp32 data to TRANSCRIBE_DUMP_DIR as a raw .f32 file plus a JSON file with shape,
 * min, max and mean. init reads the variable once and sets the file-wide flags that every other
 * call checks through enabled(), so nothing is dumped before init has run. File names can carry
 * the top of a prefix stack managed by push_name_prefix and pop_name_prefix. dump_tensor copies
 * graph tensors from their backend, dump_host_f32 takes host arrays; both check their input and
 * report problems on standard error instead of failing.
 */
#include "debug/debug_dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::debug {
namespace {

bool g_initialized = false;
bool g_enabled = false;
std::string g_dump_dir;
// Shared without locking; only the top prefix is used.
std::vector<std::string> g_name_prefix_stack;

// Dump messages bypass the log sink so that they show even when the host silenced it.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void warn(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::fprintf(stderr, "transcribe-debug: %s\n", line);
}

const char* shown(const char* name) { return name ? name : "(null)"; }

// Empty names and names with control characters or path separators are refused, so a name cannot
// add a directory level under the dump directory.
bool safe_name(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '/' || c == '\\') return false;
    }
    return true;
}

std::string prefixed(const char* name) {
    // The prefix is joined with no separator; e.g. prefix "enc." and name "x" give "enc.x".
    return g_name_prefix_stack.empty() ? std::string(name) : g_name_prefix_stack.back() + name;
}

struct Stats {
    float min = INFINITY;
    float max = -INFINITY;
    double mean = 0.0;
};

Stats stats_of(const float* data, size_t n) {
    Stats s;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] < s.min) s.min = data[i];
        if (data[i] > s.max) s.max = data[i];
        sum += data[i];
    }
    // n is never 0 here, because both callers refuse empty data first.
    s.mean = sum / double(n);
    return s;
}

std::string number(double v) {
    // JSON has no NaN or infinity, so such values are written as null; a single NaN element makes
    // the mean null.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string describe(const std::string& name, const char* stage, const std::vector<int64_t>& shape, const Stats& s) {
    std::string j = "{\n";
    j += "  \"name\": \"" + name + "\",\n";
    if (stage != nullptr && *stage != '\0') j += "  \"stage\": \"" + std::string(stage) + "\",\n";
    j += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) j += (i ? ", " : "") + std::to_string(shape[i]);
    j += "],\n";
    j += "  \"dtype\": \"f32\",\n";
    j += "  \"layout\": \"row-major\",\n";
    j += "  \"min\": " + number(s.min) + ",\n";
    j += "  \"max\": " + number(s.max) + ",\n";
    j += "  \"mean\": " + number(s.mean) + ",\n";
    j += "  \"source\": { \"kind\": \"cpp\" }\n";
    j += "}\n";
    return j;
}

// Writes both files; `who` names the caller in warnings.
void write_dump(const char* who, const char* name, const std::string& file_stem, const std::string& json_name,
                const float* data, size_t n, const std::vector<int64_t>& shape, const char* stage) {
    // A failed open or write of the .f32 file returns before the .json is written, so a .json file
    // exists only beside its data.
    const Stats s = stats_of(data, n);
    const std::string base = g_dump_dir + "/" + file_stem;
    const std::string data_path = base + ".f32";
    std::FILE* f = std::fopen(data_path.c_str(), "wb");
    if (f == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", who, name, data_path.c_str());
        return;
    }
    const bool wrote = std::fwrite(data, sizeof(float), n, f) == n;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        warn("%s(\"%s\"): write failed for %s", who, name, data_path.c_str());
        return;
    }
    const std::string json_path = base + ".json";
    f = std::fopen(json_path.c_str(), "w");
    if (f == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", who, name, json_path.c_str());
        return;
    }
    const std::string text = describe(json_name, stage, shape, s);
    const bool json_ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !json_ok) warn("%s(\"%s\"): write failed for %s", who, name, json_path.c_str());
}

} // namespace

bool init() {
    if (!g_initialized) {
        g_initialized = true;
        // Only the first call reads the environment; later calls return the stored flag.
        if (auto dir = env::str("TRANSCRIBE_DUMP_DIR")) {
            g_dump_dir = *dir;
            g_enabled = true;
            std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", g_dump_dir.c_str());
        }
    }
    return g_enabled;
}

// Stays false until init has run, even with the variable set.
bool enabled() { return g_initialized && g_enabled; }
bool dump_all_blocks_requested() { return false; }
const char* dump_sub_blocks_spec() { return nullptr; }

void push_name_prefix(const char* prefix) {
    if (enabled() && prefix != nullptr) g_name_prefix_stack.emplace_back(prefix);
}

void pop_name_prefix() {
    if (enabled() && !g_name_prefix_stack.empty()) g_name_prefix_stack.pop_back();
}

void mark_tensor_for_dump(ggml_tensor* tensor) {
    if (enabled() && tensor != nullptr) ggml_set_output(tensor);
}

ggml_tensor* dump_point(ggml_tensor* tensor, const char* name) {
    // The name is set even while dumping is off; only the output mark depends on enabled().
    if (tensor != nullptr) ggml_set_name(tensor, name);
    mark_tensor_for_dump(tensor);
    return tensor;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (!enabled()) return;
    if (tensor == nullptr) return warn("dump_tensor(\"%s\"): null tensor", shown(name));
    if (!safe_name(name)) return warn("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
    if (tensor->type != GGML_TYPE_F32)
        return warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    const size_t bytes = ggml_nbytes(tensor);
    if (bytes == 0) return warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (bytes % sizeof(float) != 0)
        return warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    std::vector<float> host;
    try {
        host.resize(bytes / sizeof(float));
    } catch (const std::bad_alloc&) {
        return warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    }
    ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
    // a is the highest dimension whose size is not 1; the shape is written outermost first without
    // those trailing 1s, e.g. ne [4, 3, 1, 1] becomes [3, 4].
    int a = 0;
    for (int d = GGML_MAX_DIMS - 1; d > 0; --d)
        if (tensor->ne[d] != 1) {
            a = d;
            break;
        }
    std::vector<int64_t> shape;
    for (int d = a; d >= 0; --d) shape.push_back(tensor->ne[d]);
    // The file stem carries the prefix but the JSON name does not, unlike dump_host_f32, which
    // uses the prefixed name for both.
    write_dump("dump_tensor", name, prefixed(name), name, host.data(), host.size(), shape, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage) {
    if (!enabled()) return;
    if (data == nullptr || n_elem <= 0) return warn("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
    if (!safe_name(name)) return warn("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
    if (shape == nullptr || n_dims < 1) return warn("dump_host_f32(\"%s\"): missing shape", name);
    for (int d = 0; d < n_dims; ++d)
        if (shape[d] < 1)
            return warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, d, static_cast<long long>(shape[d]));
    // e.g. shape {2, 3} must match n_elem 6.
    long long product = 1;
    for (int d = 0; d < n_dims; ++d)
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[d]), &product)) {
            product = -1; // no real count can match
            break;
        }
    if (product != n_elem)
        return warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product,
                    static_cast<long long>(n_elem));
    const std::string full = prefixed(name);
    write_dump("dump_host_f32", name, full, full, data, size_t(n_elem), std::vector<int64_t>(shape, shape + n_dims),
               stage);
}

} // namespace transcribe::debug
