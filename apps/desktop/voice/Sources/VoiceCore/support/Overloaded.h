#pragma once
#include "orvik/overloaded.h"

namespace voicecore {

using orvik::Overloaded;

}  // namespace voicecore
