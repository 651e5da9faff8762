/*
 * Each reader method forwards to the matching key helper only while the stored status is OK, so a
 * chain of calls stops reading at the first failure and status() returns that failure. The outputs
 * of every later call keep the values they had, which lets read_keys issue all its reads
 * unconditionally and test once at the end.
 */
#include "arch/moonshine/key_reader.h"

#include "arch/moonshine/moonshine_model.h"
#include "weights/gguf_kv.h"

namespace transcribe::moonshine {

void KeyReader::req_u32(const std::string& key, int32_t& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_required_u32_kv(ctx_, key.c_str(), family_, out);
}

void KeyReader::req_f32(const std::string& key, float& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_required_f32_kv(ctx_, key.c_str(), family_, out);
}

void KeyReader::req_str(const std::string& key, std::string& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_required_string_kv(ctx_, key.c_str(), family_, out);
}

void KeyReader::req_arr(const std::string& key, std::vector<int32_t>& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_required_u32_array_kv(ctx_, key.c_str(), family_, out);
}

void KeyReader::opt_u32(const std::string& key, int32_t def, int32_t& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_optional_u32_kv(ctx_, key.c_str(), family_, def, out);
}

void KeyReader::opt_f32(const std::string& key, float def, float& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_optional_f32_kv(ctx_, key.c_str(), family_, def, out);
}

void KeyReader::opt_bool(const std::string& key, bool def, bool& out) {
    if (st_ == TRANSCRIBE_STATUS_OK) st_ = read_optional_bool_kv(ctx_, key.c_str(), family_, def, out);
}

} // namespace transcribe::moonshine
