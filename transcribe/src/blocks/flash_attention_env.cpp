/*
 * Lets the environment override both flash-attention flags; when both variables are set, forcing
 * them on wins.
 */
#include "blocks/flash_attention_env.h"

#include "api/env.h"

namespace transcribe {

namespace flash {
void apply_env_overrides(bool& first, bool& second) {
    if (env::flag("TRANSCRIBE_NO_FLASH")) first = second = false;
    if (env::flag("TRANSCRIBE_FORCE_FLASH")) first = second = true;
}
} // namespace flash

} // namespace transcribe
