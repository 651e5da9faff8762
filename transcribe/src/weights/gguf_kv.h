#pragma once
// Typed readers of GGUF keys. The tensor library's getters abort on a type mismatch, so
// every reader checks the key's kind and type before it reads anything.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

enum KvResult : int { kv_missing = 0, kv_found = 1, kv_wrong_type = 2 };

KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out);
KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out);
KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out);
// Accepts i32 or u32 (a u32 id at or above 2^31 is a wrong type: it has no i32 value).
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out);
// The same for the key at index `id` (as from gguf_find_key; out of range is missing), for a
// family that indexes many keys in one pass instead of searching for each.
KvResult read_token_id_kv_at(const gguf_context* ctx, int64_t id, int32_t& out);
KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
KvResult read_float32_array_kv(const gguf_context* ctx, const char* key, std::vector<float>& out);

// Status 0, or 4 with the line "<family>: required KV "<key>" missing or wrong type".
// A u32 value at or above 2^31 is refused the same way: it would become a negative size.
transcribe_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t& out);
transcribe_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* family, float& out);
transcribe_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                          std::string& out);

// Status 0 (an absent key gives the default), or 4 when the key has another type.
transcribe_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* family, bool def,
                                        bool& out);
transcribe_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                          const char* def, std::string& out);
// Absent: keeps `out`; UINT32 below 2^31: stores it; anything else logs
// "<family>: "<key>" has wrong type" and returns 4.
transcribe_status read_optional_u32_field(const gguf_context* ctx, const char* key, const char* family,
                                          int32_t& out);
transcribe_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                         int32_t& out);

// Values every graph relies on, checked where they are read so that a hostile file costs a load
// refusal (4) instead of an abort inside the tensor library or an allocation of terabytes.
// Each logs "<family>: "<key>" ..." naming the key and what is wrong.
//
// An epsilon (norm): finite and above zero.
transcribe_status check_epsilon(float value, const char* key, const char* family);
// A finite number, in [lo, hi].
transcribe_status check_finite_in(double value, double lo, double hi, const char* key, const char* family);
// A number in [lo, hi], where either bound may be an infinity: for floors and limits whose
// every value has a meaning (0 or below often meaning none), where only NaN and what lies
// beyond the bounds cannot be computed with.
transcribe_status check_number_in(double value, double lo, double hi, const char* key, const char* family);
// A count or size in [lo, hi].
transcribe_status check_count_in(int64_t value, int64_t lo, int64_t hi, const char* key, const char* family);
// A layer count: at least `lo` and no more than the file's tensors could hold (one tensor a layer
// at the least), so that per-layer arrays are never sized from a number the file cannot back.
transcribe_status check_layer_count(const gguf_context* ctx, int64_t value, int64_t lo, const char* key,
                                    const char* family);

// Reads keys in order under one family name and keeps the first failing status; once a read
// has failed the later ones do nothing. Keys are `prefix` + the given name.
struct KeyReader {
    const gguf_context* ctx;
    const char* family;
    std::string prefix;
    transcribe_status status = TRANSCRIBE_STATUS_OK;

    void u32(const char* key, int32_t& out);
    void f32(const char* key, float& out);
    void str(const char* key, std::string& out);
    void opt_str(const char* key, const char* def, std::string& out);
    void opt_bool(const char* key, bool def, bool& out);
    void opt_u32(const char* key, int32_t& out); // read_optional_u32_field
    // Required reads followed by the checks above.
    void eps(const char* key, float& out);
    // A scale or base (RoPE theta, multipliers): finite and above zero, as an epsilon.
    void positive(const char* key, float& out) { eps(key, out); }
    void count(const char* key, int32_t& out, int64_t lo, int64_t hi);
    void layers(const char* key, int32_t& out, int64_t lo = 1);
    // Checks a value that was read (or defaulted) earlier under this reader's prefix.
    void check_eps(const char* key, float value);
    void check_count(const char* key, int64_t value, int64_t lo, int64_t hi);
    void check_layers(const char* key, int64_t value, int64_t lo = 1);
    void check_finite(const char* key, double value, double lo, double hi);
};

// stt.capability.{translate,lang_detect,streaming}, when present, override the family's flags.
transcribe_status read_capability_kv(const gguf_context* ctx, transcribe_capabilities& caps);

} // namespace transcribe

struct transcribe_model;

namespace transcribe {
// general.languages, stt.translation.target_languages and stt.translation.pairs. Defined beside the
// model (model_languages_kv.cpp) so that the readers above link without the model objects.
transcribe_status read_languages_kv(const gguf_context* ctx, transcribe_model& model);
} // namespace transcribe
