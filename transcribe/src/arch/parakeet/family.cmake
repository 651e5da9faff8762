# The parakeet recogniser: FastConformer encoder, TDT/RNN-T/CTC heads decoded on the host,
# long-form runs cut at pauses by its voice-activity head.
set(parakeet_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_parakeet SOURCES
  ${parakeet_dir}/arch.cpp
  ${parakeet_dir}/hparams.cpp
  ${parakeet_dir}/weights.cpp
  ${parakeet_dir}/host_decoder.cpp
  ${parakeet_dir}/load.cpp
  ${parakeet_dir}/diarizer.cpp
  ${parakeet_dir}/multitalker.cpp
  ${parakeet_dir}/multitalker_stream.cpp
  ${parakeet_dir}/graph_encoder.cpp
  ${parakeet_dir}/decode_transducer.cpp
  ${parakeet_dir}/decode_ctc.cpp
  ${parakeet_dir}/results.cpp
  ${parakeet_dir}/longform.cpp
  ${parakeet_dir}/run.cpp
  ${parakeet_dir}/run_longform.cpp
  ${parakeet_dir}/graph_stream.cpp
  ${parakeet_dir}/stream_session.cpp
  ${parakeet_dir}/stream_chunk_cache_aware.cpp
  ${parakeet_dir}/stream_chunk_buffered.cpp
  ${parakeet_dir}/batch.cpp
)
