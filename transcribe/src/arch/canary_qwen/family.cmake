# The canary_qwen audio-language family: the shared FastConformer encoder, a projection and a
# Qwen-style causal language model.
set(canary_qwen_dir ${CMAKE_CURRENT_LIST_DIR})
transcribe_area(transcribe_canary_qwen SOURCES
  ${canary_qwen_dir}/arch.cpp
  ${canary_qwen_dir}/hparams.cpp
  ${canary_qwen_dir}/weights.cpp
  ${canary_qwen_dir}/transforms.cpp
  ${canary_qwen_dir}/load.cpp
  ${canary_qwen_dir}/graphs.cpp
  ${canary_qwen_dir}/run_steps.cpp
  ${canary_qwen_dir}/run.cpp
  ${canary_qwen_dir}/batch.cpp
)
