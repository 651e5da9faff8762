# The gigaam recogniser: own log-mel front end, rotary conformer encoder, CTC or RNN-T head
# decoded on the host with the library's host products.
set(gigaam_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_gigaam SOURCES
  ${gigaam_dir}/arch.cpp
  ${gigaam_dir}/hparams.cpp
  ${gigaam_dir}/load.cpp
  ${gigaam_dir}/frontend.cpp
  ${gigaam_dir}/graph_encoder.cpp
  ${gigaam_dir}/host_heads.cpp
  ${gigaam_dir}/decode_rnnt.cpp
  ${gigaam_dir}/decode_ctc.cpp
  ${gigaam_dir}/run.cpp
  ${gigaam_dir}/run_batch.cpp
)
