# The core area: C interface, logging, loading and dispatch, sessions, runs, voice
# activity, batch runtime and debug dumps. Families not built yet are stubs in arch/stubs.cpp.
transcribe_area(transcribe_core SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/c_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gguf_kv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_languages_kv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_prompt_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/langid_labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speaker_segments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repetition_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_masks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_loops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_step_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debug_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arch/stubs.cpp
)
