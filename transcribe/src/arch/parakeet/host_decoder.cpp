// Host copies of the decoder heads and the predictor and joint step graphs.
#include "arch/parakeet/host_decoder.h"
#include "backend/host_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/parakeet/parakeet_model.h"
#include "backend/backend_teardown.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {
namespace {

constexpr transcribe_status k_bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Logs at error level with printf-style arguments.
template <typename... A> void fail(const char* fmt, A... a) { log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, fmt, a...); }

// Creates a CPU backend. The thread count is set through the registry's
// `ggml_backend_set_n_threads` entry only when `n_threads` ≥ 1 and that lookup succeeds. Passing 0
// keeps the backend's default.
ggml_backend_t new_cpu_backend(int n_threads) {
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!b || n_threads < 1) return b;
    ggml_backend_dev_t dev = ggml_backend_get_device(b);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto set_threads = reg ? reinterpret_cast<void (*)(ggml_backend_t, int)>(
                                 ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                           : nullptr;
    if (set_threads) set_threads(b, n_threads);
    return b;
}

// Frees the buffer, then the context, then the backend if one is given, nulling each handle. That
// way later calls, such as the destructors after a failed build, do not see stale handles.
void release(ggml_context*& ctx, ggml_backend_buffer_t& buf, ggml_backend_t* backend) {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
    if (backend) {
        safe_backend_free(*backend);
        *backend = nullptr;
    }
}

// Copies `ggml_nbytes(t)` bytes from `v`, so `v` must hold at least that many floats. Callers
// check the sizes first.
void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t)); }

// out = w x (+ b) for the n columns of `in` on `backend`, on up to `n_threads` threads.
transcribe_status host_product(ggml_backend_t backend, ggml_tensor* w, ggml_tensor* b, const float* in, int64_t n,
                               int n_threads, std::vector<float>& out) {
    // A one-shot product. It builds x [w->ne[0], n] and y = w·x (+b) in a fresh no-alloc context
    // with room for 6 tensors and a graph. It allocates only those new tensors on `backend`,
    // computes the graph, copies y into `out`, and frees the context and buffer on every path.
    if (!backend || !w || !in || n < 1) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_init_params ip{ggml_tensor_overhead() * 6 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = checked_ggml_init(ip);
    if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], n);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (b) y = ggml_add(ctx, y, b);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    transcribe_status st = buf ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    if (st == TRANSCRIBE_STATUS_OK) {
        ggml_backend_tensor_set(x, in, 0, ggml_nbytes(x));
        // If compute throws, the temporary context and buffer are freed before rethrowing.
        try {
            if (compute_backend_graph(backend, graph, n_threads) != GGML_STATUS_SUCCESS)
                st = TRANSCRIBE_STATUS_BACKEND_ERROR;
            // `out` is resized only on success, to w->ne[1]·n floats. For example, a [640, 2560]
            // weight with n = 1025 gives 2560·1025.
            if (st == TRANSCRIBE_STATUS_OK) out.resize(static_cast<size_t>(ggml_nelements(y)));
        } catch (...) {
            release(ctx, buf, nullptr);
            throw;
        }
    }
    if (st == TRANSCRIBE_STATUS_OK) ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    release(ctx, buf, nullptr);
    return st;
}

// `host` must hold three vectors per layer, in the order Wx, Wh, bias. They are uploaded to a new
// CPU backend, dropped from host memory, and then the first layer's input gates are precomputed
// for every vocabulary entry.
transcribe_status build_predictor_tensors(HostPredictor& p, std::vector<std::vector<float>>& host) {
    const size_t n = p.layers.size();
    if (n == 0 || p.hidden < 1) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    p.backend = new_cpu_backend(0);
    if (!p.backend) {
        fail("parakeet decoder: ggml CPU backend init failed (pred)");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Three weight tensors per layer, plus one spare slot.
    ggml_init_params ip{ggml_tensor_overhead() * (3 * n + 1), nullptr, true};
    p.ctx = checked_ggml_init(ip);
    if (!p.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const int64_t h = p.hidden;
    for (HostLstmLayer& l : p.layers) {
        // Each gate matrix maps h inputs to 4h outputs, one block of h per LSTM gate. For example,
        // h = 640 gives 2560 gate values.
        l.wx_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.wh_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.bias_t = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * h);
    }
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (!p.buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    for (size_t i = 0; i < n; ++i) {
        set(p.layers[i].wx_t, host[3 * i]);
        set(p.layers[i].wh_t, host[3 * i + 1]);
        set(p.layers[i].bias_t, host[3 * i + 2]);
    }
    host.clear();
    // The first layer only ever reads embedding rows: its input product is a table lookup.
    // At load there is no session, and so no threads but the caller's.
    const transcribe_status st = host_product(p.backend, p.layers[0].wx_t, nullptr, p.embed.data(), p.vocab, 1,
                                              p.embed_gates);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    p.ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// `host` must hold, in order, the encoder weight, encoder bias, predictor weight, predictor bias
// and output bias. The output weight is read separately from the model tensor.
transcribe_status build_joint_weight(HostJoint& j, const ggml_tensor* out_w, std::vector<std::vector<float>>& host) {
    j.backend = new_cpu_backend(0);
    if (!j.backend) {
        fail("parakeet decoder: ggml CPU backend init failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Eight slots for the six tensors created below.
    ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
    j.ctx = checked_ggml_init(ip);
    if (!j.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    j.enc_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.enc_dim, j.joint_hidden);
    j.enc_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_hidden);
    j.pred_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_hidden, j.joint_hidden);
    j.pred_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_hidden);
    j.out_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.joint_hidden, j.n_out);
    j.out_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
    j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
    if (!j.buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<float> ow;
    // Converts the output weight to F32, whatever its stored type.
    if (!read_tensor_to_f32(out_w, ow)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    set(j.out_w_t, ow);
    set(j.enc_w_t, host[0]);
    set(j.enc_b_t, host[1]);
    set(j.pred_w_t, host[2]);
    set(j.pred_b_t, host[3]);
    set(j.out_b_t, host[4]);
    host.clear();
    j.ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// The CTC head keeps its weights as host floats plus a packed copy. It has no durations and no
// symbol limit, and its blank is the last class.
transcribe_status build_ctc(const ParakeetModel& m, HostDecoderWeights& out) {
    const ParakeetHParams& hp = m.hparams;
    out.ctc_classes = hp.ctc_vocab;
    // For example, 1025 classes put the blank at id 1024.
    out.ctc_blank = hp.ctc_vocab - 1;
    out.ctc_dim = hp.encoder.d_model;
    if (!read_tensor_to_f32(m.weights.ctc_w, out.ctc_weight) || !read_tensor_to_f32(m.weights.ctc_b, out.ctc_bias))
        return k_bad;
    const size_t want = static_cast<size_t>(out.ctc_classes) * static_cast<size_t>(out.ctc_dim);
    if (out.ctc_weight.size() != want) {
        fail("parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", out.ctc_weight.size(), want);
        return k_bad;
    }
    if (out.ctc_bias.size() != static_cast<size_t>(out.ctc_classes)) {
        fail("parakeet decoder: head.ctc.bias size %zu != n_classes %d", out.ctc_bias.size(), out.ctc_classes);
        return k_bad;
    }
    out.ctc_packed = blocks::HostMatrix::pack(out.ctc_weight.data(), size_t(out.ctc_dim), out.ctc_classes, out.ctc_dim);
    out.durations.clear();
    out.max_symbols = 0;
    out.blank_id = out.ctc_classes - 1;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Releases the joint resources first, then the predictor's.
HostDecoderWeights::~HostDecoderWeights() {
    release(joint.ctx, joint.buffer, &joint.backend);
    release(predictor.ctx, predictor.buffer, &predictor.backend);
}

StepGraphs::~StepGraphs() {
    release(ctx, buffer, &backend);
}

// Zeroes the state: n_layers vectors of `hidden` floats, for both h and c.
void LstmState::reset(int n_layers, int hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

// Copies a tensor to host floats. F32 tensors are read directly, and other types go through the
// type's `to_float` converter. It fails with a log line on a null tensor, zero bytes, a
// non-positive count, an F32 size mismatch or a missing converter.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
    if (!t) {
        fail("parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (bytes == 0) {
        fail("parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    if (n <= 0) {
        fail("parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        // An F32 tensor must be exactly n·4 bytes. For example, 640 elements need 2560 bytes.
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            fail("parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name, bytes,
                 static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(t, out.data(), 0, bytes);
        return true;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        fail("parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
        return false;
    }
    std::vector<uint8_t> raw(bytes);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    // Converts all n elements from the raw bytes into `out`.
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

// Fills `out` for the model's head. CTC returns early through `build_ctc`. Otherwise the predictor
// is built first and then the joint, and a failed tensor build releases that part before
// returning.
transcribe_status build_host_decoder_weights(const ParakeetModel& m, HostDecoderWeights& out) {
    const ParakeetHParams& hp = m.hparams;
    const ParakeetWeights& w = m.weights;
    out.head_kind = hp.head_kind;
    // 1 when the model's symbol budget is global, otherwise 0.
    out.symbol_budget = hp.symbol_budget_global ? 1 : 0;
    if (hp.head_kind == kHeadCtc) return build_ctc(m, out);

    HostPredictor& p = out.predictor;
    p.hidden = hp.predictor.hidden;
    p.vocab = hp.predictor.vocab;
    const size_t h = static_cast<size_t>(p.hidden);
    if (!read_tensor_to_f32(w.predictor.embed, p.embed)) return k_bad;
    // The embedding must be exactly vocab × hidden floats.
    if (p.embed.size() != static_cast<size_t>(p.vocab) * h) {
        fail("parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", p.embed.size(),
             static_cast<size_t>(p.vocab) * h);
        return k_bad;
    }
    p.layers.assign(w.predictor.layers.size(), {});
    std::vector<std::vector<float>> host(3 * p.layers.size());
    for (size_t i = 0; i < p.layers.size(); ++i) {
        const auto& l = w.predictor.layers[i];
        if (!read_tensor_to_f32(l.wx, host[3 * i]) || !read_tensor_to_f32(l.wh, host[3 * i + 1]) ||
            !read_tensor_to_f32(l.bias, host[3 * i + 2]))
            return k_bad;
        // Both gate matrices stack four h×h blocks, so each must hold 4·h·h floats.
        if (host[3 * i].size() != 4 * h * h || host[3 * i + 1].size() != 4 * h * h) {
            fail("parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(i));
            return k_bad;
        }
        if (host[3 * i + 2].size() != 4 * h) {
            fail("parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
            return k_bad;
        }
    }
    if (const transcribe_status st = build_predictor_tensors(p, host); st != TRANSCRIBE_STATUS_OK) {
        fail("parakeet decoder: predictor ggml weight build failed");
        release(p.ctx, p.buffer, &p.backend);
        return st;
    }

    HostJoint& j = out.joint;
    j.enc_dim = hp.encoder.d_model;
    j.pred_hidden = hp.predictor.hidden;
    j.joint_hidden = hp.joint.hidden;
    // For example, a vocab of 1025 with 5 extra outputs gives 1030 logits.
    j.n_out = hp.predictor.vocab + hp.joint.num_extra_outputs;
    j.activation = hp.joint.activation;
    std::vector<std::vector<float>> jh(5);
    if (!read_tensor_to_f32(w.joint_enc_w, jh[0]) || !read_tensor_to_f32(w.joint_enc_b, jh[1]) ||
        !read_tensor_to_f32(w.joint_pred_w, jh[2]) || !read_tensor_to_f32(w.joint_pred_b, jh[3]) ||
        !read_tensor_to_f32(w.joint_out_b, jh[4]))
        return k_bad;
    if (!w.joint_out_w) {
        fail("parakeet decoder: joint out_w missing");
        return k_bad;
    }
    // The output weight must be laid out [joint_hidden, n_out] to match the tensor it is copied
    // into.
    if (w.joint_out_w->ne[0] != j.joint_hidden || w.joint_out_w->ne[1] != j.n_out) {
        fail("parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]", static_cast<int>(w.joint_out_w->ne[0]),
             static_cast<int>(w.joint_out_w->ne[1]), j.joint_hidden, j.n_out);
        return k_bad;
    }
    if (const transcribe_status st = build_joint_weight(j, w.joint_out_w, jh); st != TRANSCRIBE_STATUS_OK) {
        fail("parakeet decoder: joint ggml weight build failed");
        release(j.ctx, j.buffer, &j.backend);
        return st;
    }
    out.durations = hp.tdt.durations;
    out.max_symbols = hp.tdt.max_symbols;
    // For transducer heads the blank is the last predictor vocab id.
    out.blank_id = hp.predictor.vocab - 1;
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// The joint on a projected predictor row: activation(pred_proj + enc_row), then the output layer.
ggml_tensor* joint_logits(ggml_context* ctx, const HostJoint& j, ggml_tensor* pred_proj, ggml_tensor* enc_row) {
    // Any activation name other than "relu" or "sigmoid" falls back to tanh.
    ggml_tensor* z = ggml_add(ctx, pred_proj, enc_row);
    if (j.activation == "relu")
        z = ggml_relu(ctx, z);
    else if (j.activation == "sigmoid")
        z = ggml_sigmoid(ctx, z);
    else
        z = ggml_tanh(ctx, z);
    return ggml_add(ctx, ggml_mul_mat(ctx, j.out_w_t, z), j.out_b_t);
}

// The LSTM stack from g.x_gates and the h_in/c_in inputs; returns the last layer's h.
ggml_tensor* predictor_stack(StepGraphs& g, const HostPredictor& p) {
    // The first layer's input term is `x_gates`, Wx already applied on the host. Each later layer
    // multiplies its Wx by the previous layer's h_out. Per-layer inputs and outputs are pushed in
    // layer order, which is the order `decode_step` indexes them by.
    const int64_t h = p.hidden;
    ggml_tensor* u = nullptr;
    for (const HostLstmLayer& l : p.layers) {
        ggml_tensor* h_in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, h);
        ggml_tensor* c_in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, h);
        ggml_set_input(h_in);
        ggml_set_input(c_in);
        ggml_tensor* input = u ? ggml_mul_mat(g.ctx, l.wx_t, u) : g.x_gates;
        ggml_tensor* gates = ggml_add(g.ctx, ggml_add(g.ctx, input, ggml_mul_mat(g.ctx, l.wh_t, h_in)), l.bias_t);
        // Slice k covers gate floats [k·h, (k+1)·h). Slices 0 to 3 are used below as the input,
        // forget, cell and output gates.
        auto gate = [&](int k) { return ggml_view_1d(g.ctx, gates, h, static_cast<size_t>(k * h) * sizeof(float)); };
        ggml_tensor* ig = ggml_sigmoid(g.ctx, gate(0));
        ggml_tensor* fg = ggml_sigmoid(g.ctx, gate(1));
        ggml_tensor* cg = ggml_tanh(g.ctx, gate(2));
        ggml_tensor* og = ggml_sigmoid(g.ctx, gate(3));
        // c' = f·c + i·g and h' = o·tanh(c'). Both are outputs so `decode_step` can read the new
        // state.
        ggml_tensor* c_out = ggml_add(g.ctx, ggml_mul(g.ctx, fg, c_in), ggml_mul(g.ctx, ig, cg));
        ggml_tensor* h_out = ggml_mul(g.ctx, og, ggml_tanh(g.ctx, c_out));
        ggml_set_output(c_out);
        ggml_set_output(h_out);
        g.h_in.push_back(h_in);
        g.c_in.push_back(c_in);
        g.h_out.push_back(h_out);
        g.c_out.push_back(c_out);
        ggml_build_forward_expand(g.with_predictor, h_out);
        ggml_build_forward_expand(g.with_predictor, c_out);
        u = h_out;
    }
    return u;
}

bool compute(StepGraphs& g, ggml_cgraph* graph, StepThreads& threads, const char* what) {
    const ggml_status st = compute_step(g.backend, graph, threads);
    if (st == GGML_STATUS_SUCCESS) return true;
    fail("parakeet decoder: %s compute failed (%d)", what, static_cast<int>(st));
    return false;
}

} // namespace

// Builds two graphs in one context and one buffer. `with_predictor` runs the LSTM stack, projects
// its output, computes the logits and copies the projection into `pred_proj`. `joint_only` reuses
// that stored projection with a new `enc_row`, so it gives meaningful logits only after
// `with_predictor` has run at least once.
transcribe_status build_step_graphs(StepGraphs& g, const HostPredictor& p, const HostJoint& j, int n_threads) {
    // The predictor and joint must both be built, and the joint must expect the predictor's hidden
    // size.
    if (!p.ready || p.hidden < 1 || p.layers.empty() || !j.ready || j.pred_hidden != p.hidden) {
        fail("parakeet decoder: the predictor and joint weights are not ready");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // At least one thread is used.
    n_threads = std::max(1, n_threads);
    g.backend = new_cpu_backend(n_threads);
    if (!g.backend) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    g.n_threads = n_threads;
    g.threads_with.reset(n_threads);
    g.threads_only.reset(n_threads);
    const size_t n = p.layers.size();
    // Room for 32 tensors per layer plus 32 more, and two graphs.
    ggml_init_params ip{ggml_tensor_overhead() * (32 * n + 32) + 2 * ggml_graph_overhead(), nullptr, true};
    g.ctx = checked_ggml_init(ip);
    if (!g.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    g.hidden = p.hidden;
    g.n_layers = static_cast<int32_t>(n);
    g.x_gates = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 4 * static_cast<int64_t>(p.hidden));
    g.enc_row = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.joint_hidden);
    // `pred_proj` is not an input. Its only writer is the copy expanded into `with_predictor`.
    g.pred_proj = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, j.joint_hidden);
    ggml_set_input(g.x_gates);
    ggml_set_input(g.enc_row);
    g.with_predictor = ggml_new_graph(g.ctx);
    g.joint_only = ggml_new_graph(g.ctx);
    ggml_tensor* out = predictor_stack(g, p);
    ggml_tensor* proj = ggml_add(g.ctx, ggml_mul_mat(g.ctx, j.pred_w_t, out), j.pred_b_t);
    g.logits_with = joint_logits(g.ctx, j, proj, g.enc_row);
    ggml_build_forward_expand(g.with_predictor, g.logits_with);
    ggml_build_forward_expand(g.with_predictor, ggml_cpy(g.ctx, proj, g.pred_proj));
    g.logits_only = joint_logits(g.ctx, j, g.pred_proj, g.enc_row);
    ggml_build_forward_expand(g.joint_only, g.logits_only);
    // One allocation holds every tensor of both graphs, each with its own storage, so `pred_proj`
    // and the LSTM outputs survive between computes.
    g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
    if (!g.buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    g.ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// Projects every encoder frame once, as enc_w·enc + enc_b, giving joint_hidden floats per frame.
// That is the size `decode_step` reads from `enc_row`. A mismatched `enc_dim` returns a backend
// error.
transcribe_status precompute_enc_proj_ggml(const HostJoint& j, const StepGraphs& g, const float* enc, int n_frames,
                                           int enc_dim, std::vector<float>& out) {
    if (!j.enc_b_t || enc_dim != j.enc_dim) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    return host_product(g.backend, j.enc_w_t, j.enc_b_t, enc, n_frames, g.n_threads, out);
}

// Always loads `enc_row`. With `run_predictor`, it feeds the token's gates and the state from
// `in`, computes the predictor graph, writes the new state to `out` and reads `logits_with`.
// Otherwise it computes only the joint on the last stored projection. `in` and `out` must each
// hold n_layers vectors, as `LstmState::reset` makes them.
bool decode_step(const HostJoint& j, const HostPredictor& p, StepGraphs& g, bool run_predictor, int token,
                 const LstmState& in, LstmState& out, const float* enc_row, std::vector<float>& x,
                 std::vector<float>& logits) {
    const size_t h = static_cast<size_t>(p.hidden);
    ggml_backend_tensor_set(g.enc_row, enc_row, 0, static_cast<size_t>(j.joint_hidden) * sizeof(float));
    ggml_tensor* result = g.logits_only;
    if (run_predictor) {
        x.assign(h, 0.0f);
        // A token outside [0, vocab) gets a zero embedding row in `x` and zero input gates, so the
        // first layer sees only its bias and Wh·h.
        const bool known = token >= 0 && token < p.vocab;
        if (known) std::copy_n(p.embed.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(token) * h), h, x.begin());
        if (known)
            ggml_backend_tensor_set(g.x_gates, p.embed_gates.data() + static_cast<size_t>(token) * 4 * h, 0,
                                    4 * h * sizeof(float));
        else
            ggml_backend_tensor_memset(g.x_gates, 0, 0, 4 * h * sizeof(float));
        for (int i = 0; i < g.n_layers; ++i) {
            ggml_backend_tensor_set(g.h_in[i], in.h[i].data(), 0, h * sizeof(float));
            ggml_backend_tensor_set(g.c_in[i], in.c[i].data(), 0, h * sizeof(float));
        }
        if (!compute(g, g.with_predictor, g.threads_with, "predictor")) return false;
        for (int i = 0; i < g.n_layers; ++i) {
            out.h[i].resize(h);
            out.c[i].resize(h);
            ggml_backend_tensor_get(g.h_out[i], out.h[i].data(), 0, h * sizeof(float));
            ggml_backend_tensor_get(g.c_out[i], out.c[i].data(), 0, h * sizeof(float));
        }
        result = g.logits_with;
    } else if (!compute(g, g.joint_only, g.threads_only, "joint")) {
        return false;
    }
    logits.resize(static_cast<size_t>(j.n_out));
    ggml_backend_tensor_get(result, logits.data(), 0, logits.size() * sizeof(float));
    // With debug on, the logits become log-probabilities via log-sum-exp. For example, [2, 0]
    // gives m = 2, sum ≈ 1.135, lse ≈ 2.127 and result ≈ [-0.127, -2.127].
    if (debug::enabled() && !logits.empty()) {
        const float m = *std::max_element(logits.begin(), logits.end());
        double sum = 0.0;
        for (float v : logits) sum += std::exp(static_cast<double>(v - m));
        const float lse = m + static_cast<float>(std::log(sum));
        for (float& v : logits) v -= lse;
    }
    return true;
}

// Returns one minus the softmax entropy divided by log(count). This is 1 for a certain
// distribution and 0 for a uniform one. For example, two equal logits give p = 0.5 each, entropy
// log 2, and so 0. A count of 1 or less returns 1.
float token_confidence(const float* logits, int count, std::vector<float>& scratch) {
    if (count <= 1) return 1.0f;
    const float m = *std::max_element(logits, logits + count);
    scratch.resize(static_cast<size_t>(count));
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        scratch[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        sum += scratch[static_cast<size_t>(i)];
    }
    double entropy = 0.0;
    for (int i = 0; i < count; ++i) {
        const float p = scratch[static_cast<size_t>(i)] / sum;
        // The 1e-10 keeps a zero probability from taking log(0).
        entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / std::log(static_cast<double>(count)));
}

} // namespace transcribe::parakeet
