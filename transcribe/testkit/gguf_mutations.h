#pragma once
// Hostile variants of a valid GGUF model, one change each: a numeric key (or every element of
// a numeric array) set to 0, -1, NaN, its type's maximum and a few more edge values; a tensor
// stored as another type or with another shape; the file cut short.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace transcribe::testkit {

struct GgufMutation {
    enum Kind { KeyValue, TensorType, TensorShape, Truncate } kind = KeyValue;
    std::string target; // the key or tensor; empty for a cut
    std::string label;  // the value, type, shape or cut
    // KeyValue: which value; TensorType: the type; TensorShape: the dims; Truncate: the length.
    int value = 0;
    ggml_type type = GGML_TYPE_F32;
    std::vector<int64_t> ne;
    size_t length = 0;

    // "key stt.x = NaN", "tensor enc.w as f16", "tensor enc.w shape [3, 5]", "cut at 1234 of 5678"
    std::string name() const;
};

class GgufMutator {
public:
    // Reads the file whole; valid() is false when ggml cannot read it.
    explicit GgufMutator(const std::string& path);
    ~GgufMutator();
    GgufMutator(const GgufMutator&) = delete;
    GgufMutator& operator=(const GgufMutator&) = delete;

    bool valid() const { return ctx_ != nullptr; }
    // The value of general.architecture, empty when absent.
    std::string architecture() const;

    // Every mutation of every key, every tensor and the cuts, in file order.
    std::vector<GgufMutation> key_mutations() const;
    std::vector<GgufMutation> tensor_mutations() const;
    std::vector<GgufMutation> truncations() const;

    // Writes the model with the one change to `path`; false when it cannot be written.
    bool write(const GgufMutation& m, const std::string& path) const;

private:
    gguf_context* ctx_ = nullptr;
    ggml_context* data_ = nullptr;
    std::string bytes_;
};

} // namespace transcribe::testkit
