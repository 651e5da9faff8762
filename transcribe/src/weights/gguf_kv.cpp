/*
 * Reads typed values from the key-value section of a GGUF context and checks the numbers that
 * later sizing and arithmetic depend on. Every lookup goes through find, which turns a null
 * context or key into -1. Every reader checks the key's kind and type before calling a getter, so
 * a mismatched key comes back as kv_wrong_type instead of reaching the getter. The KvResult
 * readers report missing, found or wrong type without logging; the status readers built on them
 * map those results to OK or a load error and log the family and key. KeyReader chains calls under
 * one prefix and family and keeps the first failing status, so each later call does nothing.
 */
#include "weights/gguf_kv.h"

#include <cmath>
#include <limits>

#include "gguf.h"
#include "debug/log.h"

namespace transcribe {
namespace {

// A null context or key reports -1, the same as an absent key, so every caller treats it as
// missing.
int64_t find(const gguf_context* ctx, const char* key) {
    if (ctx == nullptr || key == nullptr) return -1;
    return gguf_find_key(ctx, key);
}

bool is_scalar(const gguf_context* ctx, int64_t id, gguf_type type) { return gguf_get_kv_type(ctx, id) == type; }

// The && means the element type is asked for only once the key is known to be an array.
bool is_array_of(const gguf_context* ctx, int64_t id, gguf_type type) {
    return gguf_get_kv_type(ctx, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) == type;
}

// Shared by required_failed and optional_failed; a null family or key prints as "(null)" instead
// of being passed to the format.
const char* const k_required_msg = "%s: required KV \"%s\" missing or wrong type";
const char* const k_optional_msg = "%s: optional KV \"%s\" has wrong type";

transcribe_status required_failed(const char* family, const char* key) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_required_msg, family ? family : "(null)", key ? key : "(null)");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status optional_failed(const char* family, const char* key) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, k_optional_msg, family ? family : "(null)", key ? key : "(null)");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

// `out` is written only on kv_found; on missing or wrong type it keeps its previous value.
KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kv_missing;
    if (!is_scalar(ctx, id, GGUF_TYPE_STRING)) return kv_wrong_type;
    const char* v = gguf_get_val_str(ctx, id);
    // A string key whose getter yields null is reported as a wrong type, since a null pointer
    // cannot be assigned to std::string.
    if (v == nullptr) return kv_wrong_type;
    out = v;
    return kv_found;
}

KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kv_missing;
    if (!is_scalar(ctx, id, GGUF_TYPE_UINT32)) return kv_wrong_type;
    out = gguf_get_val_u32(ctx, id);
    return kv_found;
}

KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kv_missing;
    if (!is_scalar(ctx, id, GGUF_TYPE_FLOAT32)) return kv_wrong_type;
    out = gguf_get_val_f32(ctx, id);
    return kv_found;
}

// find's -1 for an absent key or a null context reaches the range check in read_token_id_kv_at and
// comes back as missing.
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out) {
    return read_token_id_kv_at(ctx, find(ctx, key), out);
}

KvResult read_token_id_kv_at(const gguf_context* ctx, int64_t id, int32_t& out) {
    // The index comes from the caller, so it is checked against the key count here. The null check
    // comes first because gguf_get_n_kv needs a context.
    if (ctx == nullptr || id < 0 || id >= gguf_get_n_kv(ctx)) return kv_missing;
    if (is_scalar(ctx, id, GGUF_TYPE_INT32)) {
        out = gguf_get_val_i32(ctx, id);
        return kv_found;
    }
    if (is_scalar(ctx, id, GGUF_TYPE_UINT32)) {
        const uint32_t v = gguf_get_val_u32(ctx, id);
        // Example: 2147483647 is stored as is, while 2147483648 is refused because it has no int32
        // value.
        if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return kv_wrong_type;
        out = static_cast<int32_t>(v);
        return kv_found;
    }
    return kv_wrong_type;
}

// Elements are collected in a local vector and moved into `out` only when all of them are read, so
// a null element leaves `out` unchanged.
KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kv_missing;
    if (!is_array_of(ctx, id, GGUF_TYPE_STRING)) return kv_wrong_type;
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* v = gguf_get_arr_str(ctx, id, i);
        if (v == nullptr) return kv_wrong_type;
        values.emplace_back(v);
    }
    out = std::move(values);
    return kv_found;
}

namespace {

// An array whose elements are `type`, stored as T.
template <typename T>
KvResult read_fixed_array_kv(const gguf_context* ctx, const char* key, gguf_type type, std::vector<T>& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) return kv_missing;
    if (!is_array_of(ctx, id, type)) return kv_wrong_type;
    const size_t n = gguf_get_arr_n(ctx, id);
    // The element type has already been matched against `type`, so the data is read as n values of
    // T; the two callers pair int32_t with INT32 and float with FLOAT32.
    const auto* data = static_cast<const T*>(gguf_get_arr_data(ctx, id));
    // Null data is tolerated only for an empty array, where assign copies nothing.
    if (n > 0 && data == nullptr) return kv_wrong_type;
    out.assign(data, data + n);
    return kv_found;
}

} // namespace

KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    return read_fixed_array_kv(ctx, key, GGUF_TYPE_INT32, out);
}

KvResult read_float32_array_kv(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    return read_fixed_array_kv(ctx, key, GGUF_TYPE_FLOAT32, out);
}

// Example: a stored 4000000000 exceeds INT32_MAX and is refused with the same message as a missing
// key, leaving `out` untouched.
transcribe_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t& out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != kv_found) return required_failed(family, key);
    if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return required_failed(family, key);
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* family, float& out) {
    if (read_float32_kv(ctx, key, out) != kv_found) return required_failed(family, key);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                          std::string& out) {
    if (read_string_kv(ctx, key, out) != kv_found) return required_failed(family, key);
    return TRANSCRIBE_STATUS_OK;
}

// The key's type is checked before gguf_get_val_bool is called, so a present key of any other type
// is refused instead of read.
transcribe_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* family, bool def,
                                        bool& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) {
        out = def;
        return TRANSCRIBE_STATUS_OK;
    }
    if (!is_scalar(ctx, id, GGUF_TYPE_BOOL)) return optional_failed(family, key);
    out = gguf_get_val_bool(ctx, id);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                          const char* def, std::string& out) {
    std::string v;
    switch (read_string_kv(ctx, key, v)) {
    // A null default gives an empty string.
    case kv_missing: out = def ? def : ""; return TRANSCRIBE_STATUS_OK;
    case kv_found: out = std::move(v); return TRANSCRIBE_STATUS_OK;
    default: return optional_failed(family, key);
    }
}

transcribe_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                         int32_t& out) {
    const int64_t id = find(ctx, key);
    if (id < 0) {
        out = def;
        return TRANSCRIBE_STATUS_OK;
    }
    // Only INT32 is accepted here; a UINT32 value under the same key is a wrong type.
    if (!is_scalar(ctx, id, GGUF_TYPE_INT32)) return optional_failed(family, key);
    out = gguf_get_val_i32(ctx, id);
    return TRANSCRIBE_STATUS_OK;
}

// Each of the three keys is optional and overrides only its own flag, and absent keys leave the
// caller's values in place. A wrong-typed key returns a load error without a log line, and flags
// read before it stay written.
transcribe_status read_capability_kv(const gguf_context* ctx, transcribe_capabilities& caps) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    struct Flag {
        const char* key;
        bool* field;
    };
    const Flag flags[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const Flag& f : flags) {
        const int64_t id = gguf_find_key(ctx, f.key);
        if (id < 0) continue;
        if (!is_scalar(ctx, id, GGUF_TYPE_BOOL)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        *f.field = gguf_get_val_bool(ctx, id);
    }
    return TRANSCRIBE_STATUS_OK;
}

// This reader takes no default: an absent key returns OK with `out` untouched, so the caller's
// earlier value serves as the default.
transcribe_status read_optional_u32_field(const gguf_context* ctx, const char* key, const char* family,
                                          int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case kv_missing: return TRANSCRIBE_STATUS_OK;
    case kv_found:
        if (v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            out = static_cast<int32_t>(v);
            return TRANSCRIBE_STATUS_OK;
        }
        // A value at or above 2^31 falls through to the same error as a wrong type.
        break;
    default: break;
    }
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" has wrong type", family, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_epsilon(float value, const char* key, const char* family) {
    // NaN and infinities fail isfinite; zero and negative numbers fail the second test.
    if (std::isfinite(value) && value > 0.0f) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" (%g) must be a finite number above zero", family ? family : "(null)",
            key ? key : "(null)", double(value));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_finite_in(double value, double lo, double hi, const char* key, const char* family) {
    if (std::isfinite(value) && value >= lo && value <= hi) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" (%g) must be a finite number in [%g, %g]",
            family ? family : "(null)", key ? key : "(null)", value, lo, hi);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_number_in(double value, double lo, double hi, const char* key, const char* family) {
    // There is no isfinite test: an infinite value passes when the bound on its side is itself
    // infinite, while NaN fails both comparisons and is refused.
    if (value >= lo && value <= hi) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" (%g) must be a number in [%g, %g]", family ? family : "(null)",
            key ? key : "(null)", value, lo, hi);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_count_in(int64_t value, int64_t lo, int64_t hi, const char* key, const char* family) {
    if (value >= lo && value <= hi) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" (%lld) must be in [%lld, %lld]", family ? family : "(null)",
            key ? key : "(null)", static_cast<long long>(value), static_cast<long long>(lo),
            static_cast<long long>(hi));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_layer_count(const gguf_context* ctx, int64_t value, int64_t lo, const char* key,
                                    const char* family) {
    // A null context gives a limit of 0 tensors, so every value with lo of 1 or more is refused.
    // Example: with 300 tensors, 32 passes and 400 fails.
    const int64_t tensors = ctx ? gguf_get_n_tensors(ctx) : 0;
    if (value >= lo && value <= tensors) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: \"%s\" (%lld) must be at least %lld and at most the file's %lld tensors",
            family ? family : "(null)", key ? key : "(null)", static_cast<long long>(value),
            static_cast<long long>(lo), static_cast<long long>(tensors));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

void KeyReader::u32(const char* key, int32_t& out) {
    // The temporary prefix + key string lives until the end of the full statement, so its c_str
    // stays valid for the whole read and its log line.
    if (status == TRANSCRIBE_STATUS_OK) status = read_required_u32_kv(ctx, (prefix + key).c_str(), family, out);
}

void KeyReader::f32(const char* key, float& out) {
    if (status == TRANSCRIBE_STATUS_OK) status = read_required_f32_kv(ctx, (prefix + key).c_str(), family, out);
}

void KeyReader::str(const char* key, std::string& out) {
    if (status == TRANSCRIBE_STATUS_OK) status = read_required_string_kv(ctx, (prefix + key).c_str(), family, out);
}

void KeyReader::opt_str(const char* key, const char* def, std::string& out) {
    if (status == TRANSCRIBE_STATUS_OK)
        status = read_optional_string_kv(ctx, (prefix + key).c_str(), family, def, out);
}

void KeyReader::opt_bool(const char* key, bool def, bool& out) {
    if (status == TRANSCRIBE_STATUS_OK) status = read_optional_bool_kv(ctx, (prefix + key).c_str(), family, def, out);
}

void KeyReader::opt_u32(const char* key, int32_t& out) {
    if (status == TRANSCRIBE_STATUS_OK) status = read_optional_u32_field(ctx, (prefix + key).c_str(), family, out);
}

// check_eps does nothing when f32 has already failed, so only a value that was actually read gets
// checked.
void KeyReader::eps(const char* key, float& out) {
    f32(key, out);
    check_eps(key, out);
}

// The int32 just read is widened to int64 for the range check; after a failed read the check is
// skipped.
void KeyReader::count(const char* key, int32_t& out, int64_t lo, int64_t hi) {
    u32(key, out);
    check_count(key, out, lo, hi);
}

void KeyReader::layers(const char* key, int32_t& out, int64_t lo) {
    u32(key, out);
    // The layer bound needs the file's tensor count, so the context is passed to
    // check_layer_count.
    if (status == TRANSCRIBE_STATUS_OK) status = check_layer_count(ctx, out, lo, (prefix + key).c_str(), family);
}

void KeyReader::check_eps(const char* key, float value) {
    if (status == TRANSCRIBE_STATUS_OK) status = check_epsilon(value, (prefix + key).c_str(), family);
}

void KeyReader::check_finite(const char* key, double value, double lo, double hi) {
    if (status == TRANSCRIBE_STATUS_OK) status = check_finite_in(value, lo, hi, (prefix + key).c_str(), family);
}

void KeyReader::check_layers(const char* key, int64_t value, int64_t lo) {
    if (status == TRANSCRIBE_STATUS_OK) status = check_layer_count(ctx, value, lo, (prefix + key).c_str(), family);
}

void KeyReader::check_count(const char* key, int64_t value, int64_t lo, int64_t hi) {
    if (status == TRANSCRIBE_STATUS_OK) status = check_count_in(value, lo, hi, (prefix + key).c_str(), family);
}

} // namespace transcribe
