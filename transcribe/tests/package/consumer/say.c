/* A program outside the tree: `say MODEL RECORDING.wav` loads a model, transcribes a 16 kHz mono
 * WAV recording (16-bit PCM or 32-bit float) and prints the text. Built against an installed
 * transcribe, through pkg-config or find_package. */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <transcribe.h>

/* The only rate accepted: check_format refuses any other rate rather than converting it. */
#define SAY_RATE 16000
/* Format codes read from the fmt chunk's first field: integer PCM, IEEE float, and the extensible
   wrapper. */
#define WAVE_PCM 1
#define WAVE_FLOAT 3
#define WAVE_EXTENSIBLE 0xFFFE

/* A whole file in memory; the caller frees bytes. */
typedef struct {
    unsigned char* bytes;
    size_t size;
} file_bytes;

typedef struct {
    unsigned format, channels, rate, block_align, bits;
} wave_format;

/* Assembles the value from little-endian bytes whatever the host's byte order, e.g. 10 00 00 00
   gives 16. */
static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static unsigned le16(const unsigned char* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

/* Prints the reason and returns 0, so callers can fail with return refuse(...). */
static int refuse(const char* path, const char* why) {
    fprintf(stderr, "say: %s: %s\n", path, why);
    return 0;
}

/* Reads until fread returns 0, doubling a buffer that starts at 64 KiB each time it fills. On
   success the caller owns out->bytes. */
static int read_file(const char* path, file_bytes* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return refuse(path, strerror(errno));
    size_t cap = 1 << 16, size = 0;
    unsigned char* bytes = malloc(cap);
    /* size grows by got only after a pass completes; both breaks skip it. The loop also ends when
       a failed growth leaves bytes NULL. */
    for (size_t got; bytes; size += got) {
        if (size == cap) {
            /* The bound keeps cap * 2 from wrapping around. */
            unsigned char* bigger = cap <= SIZE_MAX / 2 ? realloc(bytes, cap * 2) : NULL;
            if (!bigger) {
                free(bytes);
                bytes = NULL;
                break;
            }
            bytes = bigger;
            cap *= 2;
        }
        got = fread(bytes + size, 1, cap - size, f);
        if (got == 0) break;
    }
    /* ferror tells a read error apart from the end of the file. */
    const int failed = ferror(f) || !bytes;
    fclose(f);
    if (failed) {
        free(bytes);
        return refuse(path, "cannot read the file");
    }
    out->bytes = bytes;
    out->size = size;
    return 1;
}

/* The "fmt " chunk: plain PCM, float, or either wrapped in WAVE_FORMAT_EXTENSIBLE, whose sub-format
 * GUID begins with the plain format code. */
static int parse_format(const char* path, const unsigned char* c, uint32_t size, wave_format* fmt) {
    /* The first 16 bytes hold format, channels, rate, byte rate, block alignment and bits. The
       byte rate at offset 8 is not used. */
    if (size < 16) return refuse(path, "its fmt chunk is shorter than 16 bytes");
    fmt->format = le16(c);
    fmt->channels = le16(c + 2);
    fmt->rate = le32(c + 4);
    fmt->block_align = le16(c + 12);
    fmt->bits = le16(c + 14);
    if (fmt->format == WAVE_EXTENSIBLE) {
        /* The extension size at offset 16 must be at least 22. 18 header bytes plus 22 reach 40,
           enough for the sub-format whose first two bytes sit at offset 24. */
        if (size < 40 || le16(c + 16) < 22) return refuse(path, "its extensible fmt chunk is too short");
        fmt->format = le16(c + 24);
    }
    return 1;
}

static int check_format(const char* path, const wave_format* fmt) {
    char why[160];
    if (!(fmt->format == WAVE_PCM && fmt->bits == 16) && !(fmt->format == WAVE_FLOAT && fmt->bits == 32)) {
        snprintf(why, sizeof why, "samples are format %u with %u bits; say reads 16-bit PCM or 32-bit float",
                 fmt->format, fmt->bits);
        return refuse(path, why);
    }
    if (fmt->rate != SAY_RATE || fmt->channels != 1) {
        snprintf(why, sizeof why,
                 "%u Hz with %u channel(s); say needs 16000 Hz mono (sox IN.wav -r 16000 -c 1 OUT.wav converts)",
                 fmt->rate, fmt->channels);
        return refuse(path, why);
    }
    /* Mono means one sample per block, so the alignment must be 2 for 16-bit PCM or 4 for float.
       read_wav steps by it and divides by it, which is safe since it is never 0 here. */
    if (fmt->block_align != fmt->bits / 8) return refuse(path, "its block alignment does not match one sample");
    return 1;
}

static float sample_at(const unsigned char* p, const wave_format* fmt) {
    /* Signed 16-bit over 32768 maps into [-1, 1): 0x8000 gives -1.0 and 0x7FFF gives about
       0.99997. */
    if (fmt->format == WAVE_PCM) return (float)(int16_t)le16(p) / 32768.0f;
    const uint32_t bits = le32(p);
    float value;
    /* memcpy moves the bits into the float without reading through a mistyped pointer. */
    memcpy(&value, &bits, sizeof value);
    return value;
}

/* Walks the chunks of a RIFF/WAVE file, every chunk's size checked against what is left of the
 * file, and returns the samples of its data chunk as floats (caller frees), or NULL. */
static float* read_wav(const char* path, int* count) {
    file_bytes file;
    if (!read_file(path, &file)) return NULL;
    const unsigned char* b = file.bytes;
    float* samples = NULL;
    wave_format fmt;
    int have_fmt = 0;
    /* The 12-byte header is "RIFF", a size that is not checked, then "WAVE". */
    if (file.size < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0) {
        refuse(path, "not a WAV file (no RIFF/WAVE header)");
        goto done;
    }
    /* Each chunk is a 4-byte id, a 4-byte little-endian size, then its body. at never passes
       file.size, so the subtractions below cannot wrap. */
    for (size_t at = 12;;) {
        if (file.size - at < 8) {
            refuse(path, have_fmt ? "no data chunk" : "no fmt chunk");
            goto done;
        }
        const uint32_t size = le32(b + at + 4);
        const unsigned char* body = b + at + 8;
        /* Written as a subtraction so a huge claimed size cannot overflow the sum. */
        if (size > file.size - at - 8) {
            char id[5], why[96];
            /* Non-printable id bytes are shown as '?' in the message. */
            for (int i = 0; i < 4; ++i) id[i] = b[at + i] >= 0x20 && b[at + i] < 0x7f ? (char)b[at + i] : '?';
            id[4] = '\0';
            snprintf(why, sizeof why, "its \"%s\" chunk claims %lu bytes, more than the file holds", id,
                     (unsigned long)size);
            refuse(path, why);
            goto done;
        }
        if (memcmp(b + at, "fmt ", 4) == 0) {
            if (!parse_format(path, body, size, &fmt) || !check_format(path, &fmt)) goto done;
            have_fmt = 1;
        } else if (memcmp(b + at, "data", 4) == 0) {
            if (!have_fmt) {
                refuse(path, "its data chunk comes before the fmt chunk");
                goto done;
            }
            /* Trailing bytes that do not fill a sample are dropped: 9 bytes at alignment 2 give 4
               samples. */
            const size_t n = size / fmt.block_align;
            /* The limit follows from count being an int. */
            if (n == 0 || n > INT_MAX) {
                refuse(path, n == 0 ? "no samples" : "too many samples");
                goto done;
            }
            samples = malloc(n * sizeof *samples);
            if (!samples) {
                refuse(path, "out of memory");
                goto done;
            }
            for (size_t i = 0; i < n; ++i) {
                samples[i] = sample_at(body + i * fmt.block_align, &fmt);
                /* Only float data can hold NaN or infinity; 16-bit PCM always gives finite values. */
                if (!isfinite(samples[i])) {
                    refuse(path, "a sample is not a finite number");
                    free(samples);
                    samples = NULL;
                    goto done;
                }
            }
            *count = (int)n;
            /* The first data chunk ends the walk, so any later chunks are never looked at. */
            goto done;
        }
        /* Chunks are padded to an even size; the pad byte of a last chunk may be missing. */
        at += 8 + (size_t)size;
        if (size % 2 && at < file.size) ++at;
    }
done:
    free(file.bytes);
    return samples;
}

/* Returns 1, the exit status for a failed step. */
static int failed(const char* step, transcribe_status status) {
    fprintf(stderr, "say: %s: %s\n", step, transcribe_status_string(status));
    return 1;
}

/* Prints what the model hears in the samples; the exit status. */
static int transcribe_samples(const char* model_path, const float* samples, int count) {
    transcribe_model* model = NULL;
    transcribe_status status = transcribe_model_load_file(model_path, NULL, &model);
    if (status != TRANSCRIBE_STATUS_OK) return failed(model_path, status);
    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    transcribe_session* session = NULL;
    status = transcribe_session_init(model, &session_params, &session);
    if (status == TRANSCRIBE_STATUS_OK) {
        transcribe_run_params run;
        transcribe_run_params_init(&run);
        /* Only the text is printed, so no times are asked for. */
        run.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        status = transcribe_run(session, samples, count, &run);
        if (status == TRANSCRIBE_STATUS_OK) printf("%s\n", transcribe_full_text(session));
        else failed("run", status);
    } else {
        failed("session", status);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    /* The exit status follows whichever step failed last. */
    return status == TRANSCRIBE_STATUS_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    /* A wrong argument count exits with 2; a bad recording exits with 1, after read_wav has
       printed why. */
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL RECORDING.wav  (16 kHz mono WAV)\n", argv[0]);
        return 2;
    }
    int count = 0;
    float* samples = read_wav(argv[2], &count);
    if (!samples) return 1;
    transcribe_log_set(NULL, NULL);
    const int status = transcribe_samples(argv[1], samples, count);
    free(samples);
    return status;
}
