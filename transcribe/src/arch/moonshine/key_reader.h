#pragma once
// Reads a family's keys in order and keeps the first failure; both moonshine families read
// their hyper-parameters through it.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe::moonshine {

class KeyReader {
public:
    KeyReader(const gguf_context* ctx, const char* family) : ctx_(ctx), family_(family) {}
    transcribe_status status() const { return st_; }
    void req_u32(const std::string& key, int32_t& out);
    void req_f32(const std::string& key, float& out);
    void req_str(const std::string& key, std::string& out);
    void req_arr(const std::string& key, std::vector<int32_t>& out);
    void opt_u32(const std::string& key, int32_t def, int32_t& out);
    void opt_f32(const std::string& key, float def, float& out);
    void opt_bool(const std::string& key, bool def, bool& out);

private:
    const gguf_context* ctx_;
    const char* family_;
    transcribe_status st_ = TRANSCRIBE_STATUS_OK;
};

} // namespace transcribe::moonshine
