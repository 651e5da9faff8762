#pragma once
// The loading steps both moonshine families share come from the core's family loader.
#include "api/family_load.h"

namespace transcribe::moonshine {

using load_common::load_tensors;
using load_common::read_common_keys;
using load_common::release_model_parts;

} // namespace transcribe::moonshine
