# The ecapa_tdnn spoken-language identifier: GGUF loading and the language-identification run.
set(ecapa_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_ecapa_tdnn SOURCES
  ${ecapa_dir}/arch.cpp
  ${ecapa_dir}/hparams.cpp
  ${ecapa_dir}/ecapa_model.cpp
  ${ecapa_dir}/weights.cpp
  ${ecapa_dir}/stream.cpp
  ${ecapa_dir}/derived.cpp
  ${ecapa_dir}/load_gguf.cpp
  ${ecapa_dir}/session.cpp
  ${ecapa_dir}/graph.cpp
)
