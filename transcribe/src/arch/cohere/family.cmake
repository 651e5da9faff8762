# The cohere_asr encoder-decoder family: the shared FastConformer encoder, a projection to the
# decoder width and the shared encoder-decoder Transformer decoder.
set(cohere_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_cohere SOURCES
  ${cohere_dir}/arch.cpp
  ${cohere_dir}/hparams.cpp
  ${cohere_dir}/weights.cpp
  ${cohere_dir}/load.cpp
  ${cohere_dir}/graphs.cpp
  ${cohere_dir}/prompt.cpp
  ${cohere_dir}/run.cpp
  ${cohere_dir}/batch.cpp
)
