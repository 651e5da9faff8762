# The sensevoice recogniser: SANM encoder with four query rows and a CTC head. Its key readers
# serve the funasr_nano family too.
set(sensevoice_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_sensevoice SOURCES
  ${sensevoice_dir}/arch.cpp
  ${sensevoice_dir}/sanm_family.cpp
  ${sensevoice_dir}/hparams.cpp
  ${sensevoice_dir}/load.cpp
  ${sensevoice_dir}/graph_encoder.cpp
  ${sensevoice_dir}/decode.cpp
  ${sensevoice_dir}/run.cpp
  ${sensevoice_dir}/run_batch.cpp
)
