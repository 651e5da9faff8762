# Network blocks shared by several families: convolutions and subsampling, conformer, SANM, Shaw
# attention, causal LM with its KV cache and step loop. May include api/, runtime/, backend/ and debug/.
set(_blocks ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_blocks SOURCES
  ${_blocks}/conv.cpp
  ${_blocks}/subsampling.cpp
  ${_blocks}/conformer.cpp
  ${_blocks}/conformer_attention.cpp
  ${_blocks}/sanm.cpp
  ${_blocks}/sanm_encoder.cpp
  ${_blocks}/ctc_greedy.cpp
  ${_blocks}/shaw.cpp
  ${_blocks}/kv_cache.cpp
  ${_blocks}/causal_lm.cpp
  ${_blocks}/causal_lm_gate_up.cpp
  ${_blocks}/causal_lm_step_loop.cpp)
