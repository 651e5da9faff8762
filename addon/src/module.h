#pragma once

#include <node_api.h>

namespace hushpane {

// Sets preventActivation, ownerAuthAvailable and authenticateOwner on `exports` and returns it.
napi_value register_functions(napi_env env, napi_value exports);

}  // namespace hushpane
