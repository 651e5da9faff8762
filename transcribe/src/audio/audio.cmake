# Audio front ends: log-mel with its FFTs and filter banks, and the Kaldi filter bank with LFR and
# CMVN. May include debug/ and runtime/threads.h, nothing above.
transcribe_area(transcribe_audio SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mel_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_filterbank.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel_fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vec_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kaldi_fbank.cpp
  LIBS PkgConfig::KISSFFT
)
