# Network blocks shared by several families: convolutions and subsampling, conformer, SANM, Shaw
# attention, causal LM with its KV cache and step loop, the environment's flash attention switches.
# May include api/, runtime/, backend/ and debug/.
set(_blocks ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_blocks SOURCES
  ${_blocks}/conv.cpp
  ${_blocks}/subsampling.cpp
  ${_blocks}/conformer.cpp
  ${_blocks}/conformer_attention.cpp
  ${_blocks}/conformer_kernels.cpp
  ${_blocks}/sanm.cpp
  ${_blocks}/sanm_encoder.cpp
  ${_blocks}/ctc_greedy.cpp
  ${_blocks}/shaw.cpp
  ${_blocks}/attention.cpp
  ${_blocks}/attention_cpu.cpp
  ${_blocks}/flash_attention_env.cpp
  ${_blocks}/granite_conformer.cpp
  ${_blocks}/kv_cache.cpp
  ${_blocks}/causal_lm.cpp
  ${_blocks}/causal_lm_gate_up.cpp
  ${_blocks}/causal_lm_step_loop.cpp
  ${_blocks}/causal_lm_decoder.cpp
  ${_blocks}/encdec_decoder.cpp)
# Blocked attention for long non-causal sequences: an AVX-512 kernel picked at run time, ggml's
# flash attention on other processors.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  target_sources(transcribe_blocks PRIVATE ${_blocks}/attention_cpu_avx512.cpp)
  set_source_files_properties(${_blocks}/attention_cpu_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mfma;-mf16c")
  set_source_files_properties(${_blocks}/attention_cpu.cpp PROPERTIES COMPILE_DEFINITIONS TRANSCRIBE_ATTENTION_X86)
endif()
# The fused conformer nodes are written as plain loops for the compiler to vectorise; contracting
# their multiply-adds is what makes them fast (each instruction set still gives fixed results).
set_source_files_properties(${_blocks}/conformer_kernels.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
# The FastConformer encoder shared by several families; it also binds weights, so it is an
# area of its own beside the graph-only blocks.
transcribe_area(transcribe_fastconformer SOURCES
  ${_blocks}/fastconformer.cpp
  ${_blocks}/fastconformer_hparams.cpp
  ${_blocks}/fastconformer_weights.cpp
  ${_blocks}/fastconformer_inputs.cpp)
# The run of the encoder-decoder families (cohere_asr, canary) around the shared decoder; it
# drives sessions, so it is an area of its own beside the graph-only blocks.
transcribe_area(transcribe_encdec_run SOURCES
  ${_blocks}/encdec_run.cpp
  ${_blocks}/encdec_batch.cpp)
# The pieces the audio-language families share (front-end keys, tensor pass, encoder block,
# batched prefill); it binds weights too, so it is an area of its own.
include(${CMAKE_CURRENT_LIST_DIR}/audio_lm/audio_lm.cmake)
# Row-wise graph nodes that fold several of ggml's passes into one (layer norm, bias and residual,
# convolution patches); built without contracted multiply-adds so each instruction set gives the
# same bits.
transcribe_area(transcribe_row_ops SOURCES ${_blocks}/row_ops.cpp)
set_source_files_properties(${_blocks}/row_ops.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
# The vectorised exact GELU (SLEEF for the scalar and AVX2 loops): one object per instruction set,
# picked at run time.
find_library(TRANSCRIBE_SLEEF_LIB sleef REQUIRED)
find_path(TRANSCRIBE_SLEEF_INCLUDE sleef.h REQUIRED)
set(_gelu_sources ${_blocks}/gelu.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND _gelu_sources ${_blocks}/gelu_avx2.cpp ${_blocks}/gelu_avx512.cpp)
  set_source_files_properties(${_blocks}/gelu_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
  set_source_files_properties(${_blocks}/gelu_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f")
  set_source_files_properties(${_blocks}/gelu.cpp PROPERTIES COMPILE_DEFINITIONS TRANSCRIBE_GELU_X86)
endif()
transcribe_area(transcribe_gelu SOURCES ${_gelu_sources} LIBS ${TRANSCRIBE_SLEEF_LIB})
target_include_directories(transcribe_gelu PRIVATE ${TRANSCRIBE_SLEEF_INCLUDE})
# The packed matrix product for the encoders' large products: one object per instruction set,
# picked at run time.
set(_matmul_sources ${_blocks}/matmul.cpp ${_blocks}/cpu_avx512.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND _matmul_sources ${_blocks}/matmul_avx512.cpp)
  set_source_files_properties(${_blocks}/matmul_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f")
  set_source_files_properties(${_blocks}/matmul.cpp PROPERTIES COMPILE_DEFINITIONS TRANSCRIBE_MATMUL_X86)
endif()
transcribe_area(transcribe_matmul SOURCES ${_matmul_sources})
# The host products of the heads that decode outside graphs (blocks/host_matrix.h) and their
# recurrent layer: one kernel object per instruction set, picked at run time. The plain loops are
# built without contracted multiply-adds so that they round as the vector kernels do.
set(_host_sources ${_blocks}/host_matrix.cpp ${_blocks}/host_lstm.cpp ${_blocks}/host_kernels_generic.cpp)
set_source_files_properties(${_blocks}/host_kernels_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND _host_sources ${_blocks}/host_kernels_avx2.cpp ${_blocks}/host_kernels_avx512.cpp)
  set_source_files_properties(${_blocks}/host_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-ffp-contract=off")
  set_source_files_properties(${_blocks}/host_kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mfma;-ffp-contract=off")
  set_source_files_properties(${_blocks}/host_matrix.cpp PROPERTIES COMPILE_DEFINITIONS TRANSCRIBE_HOST_KERNELS_X86)
endif()
transcribe_area(transcribe_host_products SOURCES ${_host_sources} LIBS ${TRANSCRIBE_SLEEF_LIB})
target_include_directories(transcribe_host_products PRIVATE ${TRANSCRIBE_SLEEF_INCLUDE})
