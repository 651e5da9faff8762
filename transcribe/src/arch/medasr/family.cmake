# The medasr recogniser: rotary conformer with weighted residuals and a greedy CTC head.
set(medasr_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_medasr SOURCES
  ${medasr_dir}/arch.cpp
  ${medasr_dir}/hparams.cpp
  ${medasr_dir}/weights.cpp
  ${medasr_dir}/load.cpp
  ${medasr_dir}/graph.cpp
  ${medasr_dir}/decode.cpp
  ${medasr_dir}/run.cpp
  ${medasr_dir}/batch.cpp
)
