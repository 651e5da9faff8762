# Audio front ends: log-mel with its batched FFT and filter banks, and the Kaldi filter bank with LFR and
# CMVN. May include debug/ and runtime/threads.h, nothing above.
set(audio_batch_sources ${CMAKE_CURRENT_LIST_DIR}/batch_fft.cpp)
# Bit-identical frames on every instruction set: no fused multiply-adds in the batched kernels.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/batch_fft.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-Wno-psabi")
# Wider kernels where glibc's vector logarithms (libmvec) are there to call.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  list(APPEND audio_batch_sources ${CMAKE_CURRENT_LIST_DIR}/batch_fft_avx2.cpp ${CMAKE_CURRENT_LIST_DIR}/batch_fft_avx512.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/batch_fft_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off;-Wno-psabi")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/batch_fft_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-ffp-contract=off;-Wno-psabi")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/batch_fft.cpp PROPERTIES COMPILE_DEFINITIONS TRANSCRIBE_BATCH_X86)
endif()
transcribe_area(transcribe_audio SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mel_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_filterbank.cpp
  ${audio_batch_sources}
  ${CMAKE_CURRENT_LIST_DIR}/mel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaldi_fbank.cpp
  LIBS m
)
