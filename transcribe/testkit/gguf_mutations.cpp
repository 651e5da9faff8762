/*
 * Builds hostile variants of a parsed GGUF model, one change per file. The constructor keeps both
 * the raw bytes and a parsed context with its tensor data loaded. key_mutations, tensor_mutations
 * and truncations only list candidate changes as GgufMutation values, and write turns any one of
 * them into a file. A cut writes a prefix of the raw bytes; every other kind rebuilds the file
 * from the parsed context, copying all keys and tensors and replacing only the targeted key or
 * tensor.
 */
#include "gguf_mutations.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "gguf.h"

namespace transcribe::testkit {

namespace {

// Order matters: value_label indexes its table by these enumerators, and GgufMutation::value
// carries them as plain ints.
enum Value { Zero, MinusOne, NotANumber, Max, Int31Max, NegInf, Empty, Flip };

const char* value_label(int v) {
    static const char* const labels[] = {"0", "-1", "NaN", "max", "2^31-1", "-inf", "empty", "flipped"};
    return labels[v];
}

bool is_float(gguf_type t) { return t == GGUF_TYPE_FLOAT32 || t == GGUF_TYPE_FLOAT64; }
bool is_unsigned(gguf_type t) {
    return t == GGUF_TYPE_UINT8 || t == GGUF_TYPE_UINT16 || t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_UINT64;
}
bool is_number(gguf_type t) {
    return is_float(t) || is_unsigned(t) || t == GGUF_TYPE_INT8 || t == GGUF_TYPE_INT16 || t == GGUF_TYPE_INT32 ||
           t == GGUF_TYPE_INT64;
}

// The values a key of type `t` is tried with.
std::vector<Value> values_for(gguf_type t, bool array) {
    // A bool scalar can only be flipped; a bool array and any non-numeric type, such as a string,
    // get nothing. Example: a UINT32 scalar yields 0, -1, NaN, max and 2^31-1; a FLOAT32 array
    // yields 0, -1, NaN, max, -inf and empty.
    if (t == GGUF_TYPE_BOOL) return array ? std::vector<Value>{} : std::vector<Value>{Flip};
    if (!is_number(t)) return {};
    std::vector<Value> out{Zero, MinusOne, NotANumber, Max};
    if (t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_UINT64 || t == GGUF_TYPE_INT64) out.push_back(Int31Max);
    if (is_float(t)) out.push_back(NegInf);
    if (array) out.push_back(Empty);
    return out;
}

template <typename T> std::vector<uint8_t> bytes_of(T v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

template <typename T> std::vector<uint8_t> typed(Value v) {
    // T is always the stored type chosen by element, so -1 of an unsigned key and NaN of an
    // integer key never arrive here with that key's own type. The default case also serves Empty,
    // whose bytes are never written because the array gets zero elements.
    switch (v) {
    case Zero: return bytes_of(T(0));
    case MinusOne: return bytes_of(T(-1));
    case Max: return bytes_of(std::numeric_limits<T>::max());
    case Int31Max: return bytes_of(T(2147483647));
    case NegInf: return bytes_of(-std::numeric_limits<T>::infinity());
    default: return bytes_of(std::numeric_limits<T>::quiet_NaN());
    }
}

// One element of `v` for a key of type `t`, and the type it is stored as: -1 of an unsigned key
// is written as INT32, NaN of an integer key as FLOAT32 (a reader must refuse or convert them).
std::vector<uint8_t> element(gguf_type t, Value v, gguf_type& stored) {
    // Example: MinusOne on a UINT64 key gives stored INT32 and four bytes of -1; NotANumber on an
    // INT16 key gives stored FLOAT32 and four bytes of NaN.
    stored = t;
    if (v == NotANumber && !is_float(t)) stored = GGUF_TYPE_FLOAT32;
    if (v == MinusOne && is_unsigned(t)) stored = GGUF_TYPE_INT32;
    switch (stored) {
    case GGUF_TYPE_UINT8: return typed<uint8_t>(v);
    case GGUF_TYPE_INT8: return typed<int8_t>(v);
    case GGUF_TYPE_UINT16: return typed<uint16_t>(v);
    case GGUF_TYPE_INT16: return typed<int16_t>(v);
    case GGUF_TYPE_UINT32: return typed<uint32_t>(v);
    case GGUF_TYPE_INT32: return typed<int32_t>(v);
    case GGUF_TYPE_UINT64: return typed<uint64_t>(v);
    case GGUF_TYPE_INT64: return typed<int64_t>(v);
    case GGUF_TYPE_FLOAT64: return typed<double>(v);
    default: return typed<float>(v);
    }
}

void set_scalar(gguf_context* ctx, const char* key, gguf_type t, const std::vector<uint8_t>& b) {
    // `b` came from element with this same `t`, so it holds exactly the size of the chosen type;
    // `as` reads those bytes back as that type.
    auto as = [&b](auto v) {
        std::memcpy(&v, b.data(), sizeof(v));
        return v;
    };
    switch (t) {
    case GGUF_TYPE_UINT8: gguf_set_val_u8(ctx, key, as(uint8_t())); break;
    case GGUF_TYPE_INT8: gguf_set_val_i8(ctx, key, as(int8_t())); break;
    case GGUF_TYPE_UINT16: gguf_set_val_u16(ctx, key, as(uint16_t())); break;
    case GGUF_TYPE_INT16: gguf_set_val_i16(ctx, key, as(int16_t())); break;
    case GGUF_TYPE_UINT32: gguf_set_val_u32(ctx, key, as(uint32_t())); break;
    case GGUF_TYPE_INT32: gguf_set_val_i32(ctx, key, as(int32_t())); break;
    case GGUF_TYPE_UINT64: gguf_set_val_u64(ctx, key, as(uint64_t())); break;
    case GGUF_TYPE_INT64: gguf_set_val_i64(ctx, key, as(int64_t())); break;
    case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, key, as(double())); break;
    default: gguf_set_val_f32(ctx, key, as(float())); break;
    }
}

// Runs after write has copied every key into `out`, so it sets the target key again with the
// mutated value. A bool is negated, a scalar gets one element, and an array keeps its length with
// every element the same value in the possibly changed stored type.
void apply_key(gguf_context* out, const gguf_context* seed, const GgufMutation& m) {
    const int64_t id = gguf_find_key(seed, m.target.c_str());
    const char* key = m.target.c_str();
    const gguf_type kt = gguf_get_kv_type(seed, id);
    if (kt == GGUF_TYPE_BOOL) {
        gguf_set_val_bool(out, key, !gguf_get_val_bool(seed, id));
        return;
    }
    const bool array = kt == GGUF_TYPE_ARRAY;
    gguf_type stored;
    const std::vector<uint8_t> one = element(array ? gguf_get_arr_type(seed, id) : kt, Value(m.value), stored);
    if (!array) {
        set_scalar(out, key, stored, one);
        return;
    }
    // Example: a 5-element INT32 array with MinusOne becomes 20 bytes holding five -1 values; with
    // Empty, n is 0 and an empty array of the stored type is written.
    const size_t n = m.value == Empty ? 0 : gguf_get_arr_n(seed, id);
    std::vector<uint8_t> all(n * one.size());
    for (size_t i = 0; i < n; ++i) std::memcpy(all.data() + i * one.size(), one.data(), one.size());
    gguf_set_arr_data(out, key, stored, all.data(), n);
}

std::string dims_text(const std::vector<int64_t>& ne) {
    std::string s = "[";
    for (size_t i = 0; i < ne.size(); ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

// The other types a tensor of type `t` and row length `ne0` is stored as.
std::vector<ggml_type> other_types(ggml_type t, int64_t ne0) {
    // The first alternative is F16 for an F32 tensor and F32 otherwise. Q8_0 is added only when
    // the row length splits into whole Q8_0 blocks.
    std::vector<ggml_type> out{t == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32, GGML_TYPE_I32};
    if (t != GGML_TYPE_Q8_0 && ne0 % ggml_blck_size(GGML_TYPE_Q8_0) == 0) out.push_back(GGML_TYPE_Q8_0);
    return out;
}

// Other shapes of the same type: an extra dimension, a longer row, rows and columns swapped,
// and a single block.
std::vector<std::vector<int64_t>> other_shapes(const ggml_tensor* t) {
    // Example for an F32 tensor [384, 80] (block 1): [384, 80, 2], [385, 80], [80, 384] and [1]. A
    // longer row adds one whole block, and a swap needs the second dimension to be whole blocks
    // because it becomes the row.
    const int n = ggml_n_dims(t);
    const int64_t block = ggml_blck_size(t->type);
    std::vector<int64_t> ne(t->ne, t->ne + n);
    std::vector<std::vector<int64_t>> out;
    if (n < GGML_MAX_DIMS) {
        out.push_back(ne);
        out.back().push_back(2);
    }
    out.push_back(ne);
    out.back()[0] += block;
    if (n >= 2 && ne[0] != ne[1] && ne[1] % block == 0) {
        out.push_back(ne);
        std::swap(out.back()[0], out.back()[1]);
    } else if (n == 1 && block == 1 && ne[0] > 1) {
        out.push_back({1, ne[0]});
    }
    // One block is the smallest row the type can hold.
    out.push_back({block});
    return out;
}

} // namespace

std::string GgufMutation::name() const {
    switch (kind) {
    case KeyValue: return "key " + target + " = " + label;
    case TensorType: return "tensor " + target + " as " + label;
    case TensorShape: return "tensor " + target + " shape " + label;
    // A cut leaves the switch and gets the text below.
    case Truncate: break;
    }
    return "cut at " + label;
}

// The raw bytes serve the cuts. Parsing with no_alloc false loads the tensor data into data_,
// which write copies from. An unreadable file leaves ctx_ null, so check valid() before the other
// methods, which use ctx_ as is.
GgufMutator::GgufMutator(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    gguf_init_params params{false, &data_};
    ctx_ = gguf_init_from_file(path.c_str(), params);
}

GgufMutator::~GgufMutator() {
    // Either context may still be null after a failed parse.
    if (ctx_) gguf_free(ctx_);
    if (data_) ggml_free(data_);
}

std::string GgufMutator::architecture() const {
    const int64_t id = gguf_find_key(ctx_, "general.architecture");
    // Empty also when the key exists but does not hold a string.
    return id >= 0 && gguf_get_kv_type(ctx_, id) == GGUF_TYPE_STRING ? gguf_get_val_str(ctx_, id) : "";
}

std::vector<GgufMutation> GgufMutator::key_mutations() const {
    std::vector<GgufMutation> out;
    for (int64_t id = 0; id < gguf_get_n_kv(ctx_); ++id) {
        const std::string key = gguf_get_key(ctx_, id);
        if (key == "general.alignment") continue; // ggml's writer itself refuses a bad one
        const gguf_type kt = gguf_get_kv_type(ctx_, id);
        const bool array = kt == GGUF_TYPE_ARRAY;
        for (Value v : values_for(array ? gguf_get_arr_type(ctx_, id) : kt, array)) {
            GgufMutation m;
            m.kind = GgufMutation::KeyValue;
            m.target = key;
            m.value = v;
            // Array values read like "all NaN"; the empty case reads just "empty".
            m.label = array && v != Empty ? std::string("all ") + value_label(v) : value_label(v);
            out.push_back(m);
        }
    }
    return out;
}

std::vector<GgufMutation> GgufMutator::tensor_mutations() const {
    std::vector<GgufMutation> out;
    for (int64_t id = 0; id < gguf_get_n_tensors(ctx_); ++id) {
        const char* name = gguf_get_tensor_name(ctx_, id);
        const ggml_tensor* t = ggml_get_tensor(data_, name);
        // Type mutations keep the shape and shape mutations keep the type; write fills in
        // whichever part is unchanged.
        for (ggml_type type : other_types(t->type, t->ne[0])) {
            GgufMutation m;
            m.kind = GgufMutation::TensorType;
            m.target = name;
            m.type = type;
            m.label = ggml_type_name(type);
            out.push_back(m);
        }
        for (const std::vector<int64_t>& ne : other_shapes(t)) {
            GgufMutation m;
            m.kind = GgufMutation::TensorShape;
            m.target = name;
            m.type = t->type;
            m.ne = ne;
            m.label = dims_text(ne);
            out.push_back(m);
        }
    }
    return out;
}

std::vector<GgufMutation> GgufMutator::truncations() const {
    const size_t data = gguf_get_data_offset(ctx_), size = bytes_.size();
    std::vector<GgufMutation> out;
    // Four cut points: halfway into the metadata, exactly where tensor data starts, halfway into
    // the data, and one byte short of the end. Example: a data offset of 1000 in a 5000-byte file
    // gives 500, 1000, 3000 and 4999.
    for (size_t at : {data / 2, data, data + (size - data) / 2, size - 1}) {
        GgufMutation m;
        m.kind = GgufMutation::Truncate;
        m.length = at;
        m.label = std::to_string(at) + " of " + std::to_string(size);
        out.push_back(m);
    }
    return out;
}

bool GgufMutator::write(const GgufMutation& m, const std::string& path) const {
    // A cut needs no parsing: the first m.length raw bytes are written unchanged.
    if (m.kind == GgufMutation::Truncate) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(bytes_.data(), std::streamsize(m.length));
        return bool(f);
    }
    // Every other kind rebuilds the file. Untouched tensors are added as they are, with their data
    // taken from data_.
    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, ctx_);
    if (m.kind == GgufMutation::KeyValue) apply_key(out, ctx_, m);
    ggml_context* changed = nullptr;
    for (int64_t id = 0; id < gguf_get_n_tensors(ctx_); ++id) {
        const char* name = gguf_get_tensor_name(ctx_, id);
        const ggml_tensor* t = ggml_get_tensor(data_, name);
        if (m.kind == GgufMutation::KeyValue || m.target != name) {
            gguf_add_tensor(out, t);
            continue;
        }
        const ggml_type type = m.kind == GgufMutation::TensorType ? m.type : t->type;
        const std::vector<int64_t> ne = m.kind == GgufMutation::TensorShape ? m.ne
                                                                            : std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        const size_t bytes = ggml_row_size(type, n);
        // The new tensor gets its own context, sized for one tensor's overhead, its data and 64
        // bytes of slack. It must stay alive until the file is written, because the added tensor's
        // data lives there.
        changed = ggml_init({ggml_tensor_overhead() + bytes + 64, nullptr, false});
        ggml_tensor* c = ggml_new_tensor(changed, type, int(ne.size()), ne.data());
        ggml_set_name(c, name);
        // Zero first, then copy the original's leading bytes. A larger tensor ends in zeros, a
        // smaller one keeps only the start, and a new type reads the old bytes as its own.
        std::memset(c->data, 0, ggml_nbytes(c));
        std::memcpy(c->data, t->data, std::min(ggml_nbytes(c), ggml_nbytes(t)));
        gguf_add_tensor(out, c);
    }
    // false writes the tensor data as well as the metadata.
    const bool ok = gguf_write_to_file(out, path.c_str(), false);
    gguf_free(out);
    if (changed) ggml_free(changed);
    return ok;
}

} // namespace transcribe::testkit
