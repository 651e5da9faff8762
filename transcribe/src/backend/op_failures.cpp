#include "backend/op_failures.h"

#include <mutex>

#include "debug/log.h"

namespace transcribe {

namespace {

// The computations in flight, a list through their records. A failed operation looks for its
// own among them; a computation with nothing failed only joins and leaves the list.
// Made at compile time, so that a computation never waits on memory to start, and never destroyed
// in effect: a session freed from a static destructor may still compute.
constinit std::mutex g_in_flight_mutex;
OpFailures* g_in_flight = nullptr;

std::mutex& in_flight_mutex() { return g_in_flight_mutex; }

} // namespace

OpFailures::OpFailures(const ggml_cgraph* graph) noexcept : graph_(graph) {
    std::lock_guard<std::mutex> lock(in_flight_mutex());
    next_ = g_in_flight;
    if (next_ != nullptr) next_->prev_ = this;
    g_in_flight = this;
}

OpFailures::~OpFailures() {
    std::lock_guard<std::mutex> lock(in_flight_mutex());
    if (prev_ != nullptr) prev_->next_ = next_;
    else g_in_flight = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
}

bool OpFailures::holds(const ggml_tensor* node) const noexcept {
    if (graph_ == nullptr) return false;
    ggml_cgraph* g = const_cast<ggml_cgraph*>(graph_);
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i)
        if (ggml_graph_node(g, i) == node) return true;
    return false;
}

void OpFailures::raise() const {
    std::exception_ptr first;
    {
        std::lock_guard<std::mutex> lock(in_flight_mutex());
        first = first_;
    }
    if (first) std::rethrow_exception(first);
}

void note_op_failure(const ggml_tensor* node) noexcept {
    {
        std::lock_guard<std::mutex> lock(in_flight_mutex());
        for (OpFailures* c = g_in_flight; c != nullptr; c = c->next_) {
            if (!c->holds(node)) continue;
            // Taking the exception being handled shares it: nothing is allocated.
            if (!c->first_) c->first_ = std::current_exception();
            return;
        }
    }
    log_msg(3, "an operation failed in a graph computed outside the library's computations: its error is lost");
}

} // namespace transcribe
