// The speech engine's control face, for tests and the Linux run: model files to load, failures
// to inject, scripted recognition, and counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace speech::control {

// The bytes of a GGUF v3 file naming `architecture` and listing `languages`, with no tensors.
std::string model_bytes(std::string_view architecture, const std::vector<std::string>& languages);
// Writes model_bytes() to `path`.
base::Result<void> write_model_file(const std::string& path, std::string_view architecture,
                                    const std::vector<std::string>& languages = {});

// The operations whose next call can be made to fail, once, with a chosen status.
enum class Op { load, capabilities, session, run, vad_session, vad_feed };
void fail_next(Op op, int status);

// Makes every recognition run return the next of `texts` (an empty text once they run out)
// instead of recognising; sessions opened from now on open no recogniser. reset() ends it.
void script_runs(std::vector<std::string> texts);
// The recogniser's search settings, as the recogniser's own arguments ("-name", "value", ...).
std::vector<std::string> search_settings();
// How many runs were made since the last reset, scripted or not.
uint64_t runs();
// Samples the recogniser searched since the last reset: a run that goes on from the run before
// on its session searches its new samples only, any other all of its samples.
uint64_t searched_samples();

// Recogniser decoders in the process, lent to sessions or kept for the next one; how many were
// loaded since the process began; freeing the kept one (as at a process's end).
int64_t live_decoders();
uint64_t decoder_loads();
void drop_idle_decoder();

// Models loaded and not yet freed (a session keeps its model alive).
int64_t live_models();
// Chunks fed to VAD sessions since the last reset.
uint64_t vad_feeds();

// While held, every VAD feed waits (a starved listening thread); releasing lets them go on.
void hold_vad(bool held);

// Clears failures, scripts and counters, and releases a held VAD.
void reset();

}  // namespace speech::control
