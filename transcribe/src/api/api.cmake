# The C interface and what stands behind it: loading and dispatch, model and session objects, runs and
# their validation, voice activity, labels and speaker segments. May include every other area.
transcribe_area(transcribe_api SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/c_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/family_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_languages_kv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_validation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_prompt_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/langid_labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speaker_segments.cpp
)
