// pocketsphinx loaded on first use (see base/lazy_link.h): the program is not linked with it,
// whose tree (BLAS, LAPACK, the Fortran runtime) costs start-up time before anyone transcribes.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_SPHINX_FUNCTIONS(X, tag)      \
  X(tag, sphinxbase, cmd_ln_free_r)         \
  X(tag, sphinxbase, cmd_ln_parse_r)        \
  X(tag, sphinxbase, cmn_live_set)          \
  X(tag, sphinxbase, err_set_callback)      \
  X(tag, sphinxbase, err_set_logfp)         \
  X(tag, sphinxbase, fe_free)               \
  X(tag, sphinxbase, fe_get_output_size)    \
  X(tag, sphinxbase, fe_init_auto_r)        \
  X(tag, sphinxbase, fe_process_frames)     \
  X(tag, sphinxbase, fe_start_utt)          \
  X(tag, pocketsphinx, ps_args)             \
  X(tag, pocketsphinx, ps_end_utt)          \
  X(tag, pocketsphinx, ps_free)             \
  X(tag, pocketsphinx, ps_get_config)       \
  X(tag, pocketsphinx, ps_get_feat)         \
  X(tag, pocketsphinx, ps_get_hyp)          \
  X(tag, pocketsphinx, ps_init)             \
  X(tag, pocketsphinx, ps_process_raw)      \
  X(tag, pocketsphinx, ps_seg_iter)         \
  X(tag, pocketsphinx, ps_seg_next)         \
  X(tag, pocketsphinx, ps_seg_word)         \
  X(tag, pocketsphinx, ps_start_stream)     \
  X(tag, pocketsphinx, ps_start_utt)

namespace {

constexpr const char* kSoname_sphinxbase = "libsphinxbase.so.3";
constexpr const char* kSoname_pocketsphinx = "libpocketsphinx.so.3";

}  // namespace

FENLA_LAZY_LIBRARY(sphinx, FENLA_SPHINX_FUNCTIONS, "pocketsphinx")
