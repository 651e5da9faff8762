# What the audio-language families (qwen3_asr, moss, canary_qwen, granite) share: front-end keys, the tensor pass.
set(audio_lm_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_audio_lm SOURCES
  ${audio_lm_dir}/load_steps.cpp
  ${audio_lm_dir}/audio_lm_model.cpp
  ${audio_lm_dir}/session_steps.cpp
  ${audio_lm_dir}/encoder_block.cpp
  ${audio_lm_dir}/decoder_weights.cpp
  ${audio_lm_dir}/batch_steps.cpp
  ${audio_lm_dir}/decoder_graphs.cpp
)
