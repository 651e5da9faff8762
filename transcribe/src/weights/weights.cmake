# Model files: typed GGUF key readers, mapped files, weight placement and checks against the file,
# and the legacy .bin container. May include backend/, debug/ and api/env.h.
transcribe_area(transcribe_weights SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gguf_kv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frontend_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapped_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_file_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_promote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_promote_f32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_bin.cpp
)
