# The gigaam recogniser: own log-mel front end, rotary conformer encoder, CTC or RNN-T head
# decoded on the host with BLAS.
set(gigaam_dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT DEFINED BLA_VENDOR)
  if(APPLE)
    set(BLA_VENDOR Apple)
  else()
    set(BLA_VENDOR OpenBLAS)
  endif()
endif()
find_package(BLAS REQUIRED)
transcribe_area(transcribe_gigaam SOURCES
  ${gigaam_dir}/arch.cpp
  ${gigaam_dir}/hparams.cpp
  ${gigaam_dir}/load.cpp
  ${gigaam_dir}/frontend.cpp
  ${gigaam_dir}/graph_encoder.cpp
  ${gigaam_dir}/decode_host.cpp
  ${gigaam_dir}/run.cpp
  ${gigaam_dir}/run_batch.cpp
)
list(APPEND TRANSCRIBE_LINK_LIBS ${BLAS_LIBRARIES})
