// The speech engine's C interface: models in GGUF files, recognition sessions on 16 kHz mono
// float samples, and voice-activity (VAD) sessions that stream probabilities per frame.
// Every function is safe to call from any thread; one session is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
typedef struct transcribe_result transcribe_result;
typedef struct transcribe_vad_session transcribe_vad_session;
typedef struct transcribe_vad_result transcribe_vad_result;

// Status numbers; 0 is success. transcribe_status_string gives each one's fixed text.
typedef enum transcribe_status {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_FILE = 2,          // the file cannot be opened or read
  TRANSCRIBE_ERR_MODEL_FORMAT = 3,  // not a GGUF model this engine can read
  TRANSCRIBE_ERR_WRONG_MODEL = 4,   // a VAD model for recognition, or the other way round
  TRANSCRIBE_ERR_BACKEND = 5,       // the compute back end could not start
  TRANSCRIBE_ERR_NON_FINITE = 6,    // a sample is not a finite number
  TRANSCRIBE_ERR_DECODE = 7,        // the recogniser failed on the samples
  TRANSCRIBE_ERR_NO_RESULT = 8,     // nothing was fed yet
} transcribe_status;

// Log severities passed to the hook.
enum {
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5,
};

// Backend requests.
enum {
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
};

typedef void (*transcribe_log_fn)(int level, const char* text, void* user_data);

// From now on every engine message goes to `hook` (none: messages are dropped).
void transcribe_log_set(transcribe_log_fn hook, void* user_data);

// A fixed text for every status; unknown numbers read "unknown status".
const char* transcribe_status_string(int status);

// 32 bytes; `size` must hold sizeof the record.
typedef struct transcribe_model_load_params {
  uint32_t size;
  int32_t backend;
  void* device;
  uint32_t flags;
  uint32_t reserved0;
  uint64_t reserved1;
} transcribe_model_load_params;

void transcribe_model_load_params_init(transcribe_model_load_params* params);
// Reads the header of the GGUF file at `path`; the model is freed with transcribe_model_free
// once no session holds it any more.
int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                               transcribe_model** out);
void transcribe_model_free(transcribe_model* model);

// Valid while the model lives.
typedef struct transcribe_capabilities {
  const char* const* languages;
  size_t n_languages;
} transcribe_capabilities;
int transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* out);
const char* transcribe_model_arch_string(const transcribe_model* model);
const char* transcribe_model_backend(const transcribe_model* model);

typedef struct transcribe_session_params {
  uint32_t size;
  uint32_t flags;
} transcribe_session_params;
void transcribe_session_params_init(transcribe_session_params* params);
// A recognition session; refused on a VAD model.
int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                            transcribe_session** out);
void transcribe_session_free(transcribe_session* session);

typedef struct transcribe_run_params {
  uint32_t size;
  uint32_t flags;
  const char* language;  // none: the model detects the language
  const char* prompt;
} transcribe_run_params;
void transcribe_run_params_init(transcribe_run_params* params);
// Recognises 16 kHz mono samples; the result is freed with transcribe_result_free.
int transcribe_run(transcribe_session* session, const float* samples, size_t n_samples,
                   const transcribe_run_params* params, transcribe_result** out);
// Valid until the result is freed.
const char* transcribe_full_text(const transcribe_result* result);
void transcribe_result_free(transcribe_result* result);

// 16 bytes; `size` must hold sizeof the record.
typedef struct transcribe_vad_session_params {
  uint32_t size;
  uint32_t flags;
  uint64_t reserved;
} transcribe_vad_session_params;
void transcribe_vad_session_params_init(transcribe_vad_session_params* params);
// A VAD session; refused on a recognition model.
int transcribe_vad_session_init(transcribe_model* model,
                                const transcribe_vad_session_params* params,
                                transcribe_vad_session** out);
// Streams samples (16 kHz mono); probabilities come for every 10 ms frame completed.
int transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples,
                               size_t n_samples);
// The frames completed by the last feed; valid until the next feed or the session's end.
int transcribe_vad_get_result(transcribe_vad_session* session, const transcribe_vad_result** out);
const float* transcribe_vad_probs(const transcribe_vad_result* result, size_t* n_probs);
void transcribe_vad_session_free(transcribe_vad_session* session);

#ifdef __cplusplus
}
#endif
