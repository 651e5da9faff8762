/*
 * Node-API loading: Node reads the API version the module was built for, then registration
 * installs the module's three functions on `exports`.
 */
#include <node_api.h>

#include "module.h"

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    return hushpane::register_functions(env, exports);
}

}  // extern "C"
