/*
 * Looks weight tensors up by name and checks their type against an allowed list and their extents
 * against expected ones, logging the first mismatch. Binder chains such lookups and stops at the
 * first failure.
 */
#include <cstdio>
#include <string>

#include "debug/log.h"
#include "weights/weights.h"

namespace transcribe::weights {

namespace {

std::string type_list(std::initializer_list<ggml_type> types) {
    std::string out;
    for (ggml_type t : types) {
        if (!out.empty()) out += ",";
        out += ggml_type_name(t);
    }
    // The joined list is cut to at most 191 characters before it goes into the log line.
    return out.substr(0, 191);
}

bool type_ok(const ggml_tensor* t, std::initializer_list<ggml_type> allowed, const char* label) {
    for (ggml_type a : allowed)
        if (a == t->type) return true;
    log_msg(3, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", label, t->name,
            type_list(allowed).c_str(), ggml_type_name(t->type));
    return false;
}

bool rank_ok(const ggml_tensor* t, size_t rank, const char* label) {
    // Every extent from `rank` up to the fourth must be 1. For rank 2, ne {512,384,1,1} passes,
    // while {512,384,2,1} fails at ne[2].
    for (size_t i = rank; i < 4; ++i) {
        if (t->ne[i] != 1) {
            log_msg(3, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", label, t->name, i,
                    static_cast<long long>(t->ne[i]));
            return false;
        }
    }
    return true;
}

} // namespace

bool type_and_rank_ok(const ggml_tensor* t, std::initializer_list<ggml_type> allowed, size_t rank,
                      const char* label) {
    return type_ok(t, allowed, label) && rank_ok(t, rank, label);
}

ggml_tensor* find_tensor(ggml_context* ctx, const char* name, std::initializer_list<ggml_type> allowed,
                         std::initializer_list<int64_t> expected_ne, const char* label) {
    ggml_tensor* t = ctx ? ggml_get_tensor(ctx, name) : nullptr;
    if (!t) {
        log_msg(3, "%s: missing tensor \"%s\"", label, name);
        return nullptr;
    }
    if (!type_ok(t, allowed, label)) return nullptr;
    const size_t n = expected_ne.size();
    // Expected extents must name 1 to 4 dimensions, because ggml tensors have four.
    if (n < 1 || n > 4) {
        log_msg(3, "%s: bad expected_ne size %zu for \"%s\"", label, n, name);
        return nullptr;
    }
    size_t i = 0;
    // Leading extents are compared in order, and the first difference is the one logged.
    for (int64_t want : expected_ne) {
        if (t->ne[i] != want) {
            log_msg(3, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", label, name, i,
                    static_cast<long long>(want), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
        ++i;
    }
    // Extents beyond those given must be 1, so a tensor of higher rank is refused.
    return rank_ok(t, n, label) ? t : nullptr;
}

void Binder::bind(ggml_tensor*& slot, const char* name, std::initializer_list<ggml_type> types,
                  std::initializer_list<int64_t> ne) {
    // After a failure the slot is left untouched and nothing more is logged.
    if (!ok_) return;
    slot = find_tensor(ctx_, name, types, ne, label_);
    // A failed lookup sets the slot to null.
    ok_ = slot != nullptr;
}

void Binder::bind_layer(ggml_tensor*& slot, const char* pattern, int layer, std::initializer_list<ggml_type> types,
                        std::initializer_list<int64_t> ne) {
    char name[160];
    // Names longer than 159 characters are truncated by snprintf, so the lookup then uses the
    // shortened name.
    std::snprintf(name, sizeof name, pattern, layer);
    bind(slot, name, types, ne);
}

} // namespace transcribe::weights
