#pragma once
// The environment's last word on flash attention, over the default of each family or block.

namespace transcribe {

namespace flash {
// TRANSCRIBE_NO_FLASH clears both flags, then TRANSCRIBE_FORCE_FLASH sets both.
void apply_env_overrides(bool& first, bool& second);
} // namespace flash

} // namespace transcribe
