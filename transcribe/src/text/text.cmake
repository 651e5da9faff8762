# Unicode tables and classes, pre-tokenisers, the tokenizer (load, encode, decode) and prompting.
# May include debug/ and weights/gguf_kv.h, nothing above.
transcribe_area(transcribe_text SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pretokenize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer_encode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tokenizer_sentencepiece.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompting.cpp
)
