# Back-end selection, weight placement, the legacy .bin container and the audio front-ends.
transcribe_area(transcribe_io SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/backend_kind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_registry_ggml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mapped_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_file_range.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/weights_promote.cpp
  ${CMAKE_CURRENT_LIST_DIR}/legacy_bin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_filterbank.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaldi_fbank.cpp
)
