// A build of the module over a scripted platform, for the tests only. Besides the three shipped functions it
// exports `script(json)` to set what the platform answers and `seen()` (JSON) to read what it was asked.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <node_api.h>
#include <nlohmann/json.hpp>

#include "module.h"
#include "platform.h"

namespace hushpane {
namespace {

using nlohmann::json;

// A scripted window, matched by the numeric value of the view pointer; `responds` false makes
// prevent_activation answer unsupported.
struct Window {
    std::uintptr_t view = 0;
    bool responds = false;
};

// Keys missing from the script JSON leave these defaults: no windows, unavailable, a failing reply
// with empty domain and code 0, an answer on the caller's thread, no delay, one reply.
struct Script {
    std::vector<Window> windows;
    bool available = false;
    AuthReply reply;
    bool from_thread = false;  // answer from a thread of the platform's own, as the system service does
    int delay_ms = 0;
    int replies = 1;  // 0 drops the handler unanswered, 2 answers twice
};

class ScriptedPlatform final : public Platform {
public:
    // Replaces the whole script and clears what was seen. A window without "view" makes `at`
    // throw, which Script turns into a JavaScript error; only "from": "thread" selects a thread.
    void set(const json& j) {
        std::lock_guard lock(mutex_);
        script_ = Script{};
        for (const auto& w : j.value("windows", json::array())) {
            script_.windows.push_back({w.at("view").get<std::uintptr_t>(), w.value("responds", false)});
        }
        script_.available = j.value("available", false);
        if (j.contains("reply")) {
            const auto& r = j.at("reply");
            script_.reply = {r.value("success", false), r.value("domain", std::string()), r.value("code", 0L)};
        }
        script_.from_thread = j.value("from", std::string("caller")) == "thread";
        script_.delay_ms = j.value("delay_ms", 0);
        script_.replies = j.value("replies", 1);
        seen_ = json{{"reasons", json::array()}, {"activated", json::array()}, {"evaluations", 0}};
        off_thread_replies_ = 0;
    }

    // A copy taken under the lock, with the count of replies made off the calling thread added.
    json seen() {
        std::lock_guard lock(mutex_);
        json out = seen_;
        out["off_thread_replies"] = off_thread_replies_.load();
        return out;
    }

    // The first window with this view decides; only an applied call is recorded in "activated".
    ActivationResult prevent_activation(const void* content_view) override {
        std::lock_guard lock(mutex_);
        const auto view = reinterpret_cast<std::uintptr_t>(content_view);
        for (const Window& w : script_.windows) {
            if (w.view != view) continue;
            if (!w.responds) return ActivationResult::unsupported;
            seen_["activated"].push_back(view);
            return ActivationResult::applied;
        }
        return ActivationResult::no_window;
    }

    bool can_evaluate_owner_policy() override {
        std::lock_guard lock(mutex_);
        return script_.available;
    }

    void evaluate_owner_policy(const std::string& reason, AuthReplyHandler reply) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            seen_["evaluations"] = seen_["evaluations"].get<int>() + 1;
            // Stored as a byte array, so seen() shows exactly the bytes the module passed,
            // whatever their encoding.
            seen_["reasons"].push_back(std::vector<unsigned char>(reason.begin(), reason.end()));
            // A snapshot: a script() call made while an answer is pending does not change it, and
            // the answer runs without holding mutex_.
            script = script_;
        }
        // Captures `this`, which stays valid because the platform is a function-local static; a
        // reply counts as off-thread when it runs on any thread but the one that asked.
        auto answer = [this, script, reply = std::move(reply), caller = std::this_thread::get_id()]() mutable {
            if (script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
            for (int i = 0; i < script.replies; ++i) {
                if (std::this_thread::get_id() != caller) ++off_thread_replies_;
                reply(script.reply);
            }
            // Destroys the handler here, so with replies 0 whatever it owns is released without an
            // answer ever being given.
            reply = nullptr;
        };
        if (script.from_thread) {
            // Detached: the evaluation returns at once and the answer arrives later from the new
            // thread.
            std::thread(std::move(answer)).detach();
        } else {
            answer();
        }
    }

private:
    std::mutex mutex_;
    Script script_;
    json seen_ = json{{"reasons", json::array()}, {"activated", json::array()}, {"evaluations", 0}};
    std::atomic<int> off_thread_replies_{0};
};

ScriptedPlatform& scripted() {
    static ScriptedPlatform platform;
    return platform;
}

napi_value undefined(napi_env env) {
    napi_value value = nullptr;
    napi_get_undefined(env, &value);
    return value;
}

// Measures the string first, then copies it into a buffer with room for the terminating NUL; a
// parse or script error becomes a thrown JavaScript error, and undefined is returned either way.
napi_value Script(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value arg = nullptr;
    napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr);
    size_t length = 0;
    napi_get_value_string_utf8(env, arg, nullptr, 0, &length);
    std::string text(length + 1, '\0');
    napi_get_value_string_utf8(env, arg, text.data(), text.size(), &length);
    text.resize(length);
    try {
        scripted().set(json::parse(text));
    } catch (const std::exception& e) {
        napi_throw_error(env, nullptr, e.what());
    }
    return undefined(env);
}

napi_value Seen(napi_env env, napi_callback_info /*info*/) {
    const std::string text = scripted().seen().dump();
    napi_value value = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &value);
    return value;
}

void set_function(napi_env env, napi_value exports, const char* name, napi_callback body) {
    napi_value function = nullptr;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, body, nullptr, &function);
    napi_set_named_property(env, exports, name, function);
}

}  // namespace

// This build's only platform, so the three shipped functions talk to the script.
Platform& current_platform() { return scripted(); }

}  // namespace hushpane

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

// The shipped functions first, then the two test hooks on the same `exports`.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    hushpane::register_functions(env, exports);
    hushpane::set_function(env, exports, "script", hushpane::Script);
    hushpane::set_function(env, exports, "seen", hushpane::Seen);
    return exports;
}

}  // extern "C"
