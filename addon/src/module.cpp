#include "module.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "auth_outcome.h"
#include "outcomes.h"
#include "platform.h"
#include "reason_text.h"

namespace hushpane {
namespace {

// A native view pointer as the shell passes it.
constexpr std::size_t kHandleBytes = 8;
static_assert(sizeof(void*) == kHandleBytes, "window handles are 64-bit pointers");

napi_value make_string(napi_env env, const char* text) {
    napi_value value = nullptr;
    napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
    return value;
}

const char* activation_text(ActivationResult result) {
    switch (result) {
        case ActivationResult::applied: return outcome::kApplied;
        case ActivationResult::unsupported: return outcome::kUnsupported;
        case ActivationResult::no_window: break;
    }
    return outcome::kNoWindow;
}

const char* prevent_activation(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value handle = nullptr;
    if (napi_get_cb_info(env, info, &argc, &handle, nullptr, nullptr) != napi_ok || argc == 0) {
        return outcome::kNoWindow;
    }
    bool is_buffer = false;
    if (napi_is_buffer(env, handle, &is_buffer) != napi_ok || !is_buffer) return outcome::kNoWindow;
    void* data = nullptr;
    size_t length = 0;
    if (napi_get_buffer_info(env, handle, &data, &length) != napi_ok || data == nullptr || length != kHandleBytes) {
        return outcome::kNoWindow;
    }
    const void* view = nullptr;
    std::memcpy(&view, data, kHandleBytes);
    if (view == nullptr) return outcome::kNoWindow;
    return activation_text(current_platform().prevent_activation(view));
}

// The prompt text, cut to the system's budget between characters; nothing for a non-string or "".
std::optional<std::string> read_reason(napi_env env, napi_value value) {
    // Node writes whole code points and then a NUL, so only "" comes back with nothing copied.
    char buffer[kReasonReadBytes + 1];
    size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &copied) != napi_ok || copied == 0) {
        return std::nullopt;
    }
    return cut_reason(std::string_view(buffer, copied));
}

// Runs on the JavaScript thread for each queued outcome.
void DeliverOutcome(napi_env env, napi_value callback, void* /*context*/, void* data) {
    if (env == nullptr || callback == nullptr) return;  // the environment is going away
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value text = make_string(env, static_cast<const char*>(data));
    if (napi_call_function(env, undefined, callback, 1, &text, nullptr) != napi_pending_exception) return;
    // The shell's callback threw and no JavaScript frame is left to catch it: it is the shell's
    // uncaught exception, for its own 'uncaughtException' handler, as if the callback had been
    // called from the event loop directly.
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

// One request's way back to JavaScript. It hands over exactly one outcome and then releases the thread-safe
// function, so the callback runs once and the event loop is not held afterwards; a reply that never comes
// (the handler dropped) still ends the request as "failed".
class Delivery {
public:
    explicit Delivery(napi_threadsafe_function function) : function_(function) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() { deliver(outcome::kFailed); }

    // `text` must outlive the delivery: the outcome strings are static.
    void deliver(const char* text) {
        if (delivered_.exchange(true)) return;
        napi_call_threadsafe_function(function_, const_cast<char*>(text), napi_tsfn_blocking);
        napi_release_threadsafe_function(function_, napi_tsfn_release);
    }

private:
    napi_threadsafe_function function_;
    std::atomic<bool> delivered_{false};
};

const char* authenticate_owner(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value args[2] = {nullptr, nullptr};
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 2) return outcome::kFailed;
    const std::optional<std::string> reason = read_reason(env, args[0]);
    if (!reason) return outcome::kFailed;

    napi_threadsafe_function function = nullptr;
    if (napi_create_threadsafe_function(env, args[1], nullptr, make_string(env, "ownerAuthentication"), 0, 1,
                                        nullptr, nullptr, nullptr, DeliverOutcome, &function) != napi_ok) {
        return outcome::kFailed;
    }
    std::shared_ptr<Delivery> delivery;
    try {
        delivery = std::make_shared<Delivery>(function);
    } catch (...) {
        napi_release_threadsafe_function(function, napi_tsfn_release);
        return outcome::kFailed;
    }

    // From here the request is under way: whatever happens, the delivery answers exactly once.
    try {
        Platform& platform = current_platform();
        if (!platform.can_evaluate_owner_policy()) {
            delivery->deliver(outcome::kUnavailable);
        } else {
            platform.evaluate_owner_policy(
                *reason, [delivery](const AuthReply& reply) { delivery->deliver(outcome_for_reply(reply)); });
        }
    } catch (...) {
        delivery->deliver(outcome::kFailed);
    }
    return outcome::kStarted;
}

napi_value PreventActivation(napi_env env, napi_callback_info info) {
    try {
        return make_string(env, prevent_activation(env, info));
    } catch (...) {
        return make_string(env, outcome::kNoWindow);
    }
}

napi_value OwnerAuthAvailable(napi_env env, napi_callback_info /*info*/) {
    bool available = false;
    try {
        available = current_platform().can_evaluate_owner_policy();
    } catch (...) {
    }
    napi_value result = nullptr;
    napi_get_boolean(env, available, &result);
    return result;
}

napi_value AuthenticateOwner(napi_env env, napi_callback_info info) {
    try {
        return make_string(env, authenticate_owner(env, info));
    } catch (...) {
        return make_string(env, outcome::kFailed);
    }
}

void set_function(napi_env env, napi_value exports, const char* name, napi_callback body) {
    napi_value function = nullptr;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, body, nullptr, &function);
    napi_set_named_property(env, exports, name, function);
}

}  // namespace

napi_value register_functions(napi_env env, napi_value exports) {
    set_function(env, exports, "preventActivation", PreventActivation);
    set_function(env, exports, "ownerAuthAvailable", OwnerAuthAvailable);
    set_function(env, exports, "authenticateOwner", AuthenticateOwner);
    return exports;
}

}  // namespace hushpane
