# What runs a decode: batch packing and masks, per-utterance loops, the batched step loop, the
# repetition guard and thread counts. May include api/env.h, api/model.h and debug/.
transcribe_area(transcribe_runtime SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/batch_masks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_loops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_step_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repetition_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_limit.cpp
)
