# Debian-packaged libraries shared by several parts.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3)
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(SNDFILE IMPORTED_TARGET sndfile)
  pkg_check_modules(SAMPLERATE IMPORTED_TARGET samplerate)
  pkg_check_modules(ALSA IMPORTED_TARGET alsa)
endif()
find_path(ESPEAK_NG_INCLUDE_DIR espeak-ng/speak_lib.h)
find_library(ESPEAK_NG_LIBRARY espeak-ng)

# Common warning set for our own targets (never applied to ggml).
add_library(orvik_warnings INTERFACE)
target_compile_options(orvik_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
