# The silero voice-activity family: model loading (GGUF and legacy .bin) and streaming scoring.
set(silero_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_silero_vad SOURCES
  ${silero_dir}/arch.cpp
  ${silero_dir}/hparams.cpp
  ${silero_dir}/silero_model.cpp
  ${silero_dir}/weights.cpp
  ${silero_dir}/derived.cpp
  ${silero_dir}/load_gguf.cpp
  ${silero_dir}/legacy_bin.cpp
  ${silero_dir}/session.cpp
  ${silero_dir}/windows.cpp
  ${silero_dir}/graph.cpp
  ${silero_dir}/lstm.cpp
)
# The recurrence rounds every product before adding it, as the reference does; without trapping
# math the clamps of its exponential become selects, so the activation loop vectorises.
set_source_files_properties(${silero_dir}/lstm.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-trapping-math")
