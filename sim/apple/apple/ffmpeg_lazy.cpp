// FFmpeg loaded on first use: the program is not linked with FFmpeg's libraries (their tree of
// codec libraries costs start-up time and memory before any recording, playback or camera).
// Each FFmpeg function the program calls is defined here as a jump through a slot; the slot
// first points at a resolver that dlopens the library, looks the function up, fills the slot and
// goes on with the call, registers intact. Written by hand because Debian ships no lazy-binding
// stub generator; x86-64 only (cmake links FFmpeg directly elsewhere).
//
// A function missing from the list below is an undefined reference at link time: add it there.
//
// Threads: any. Two threads resolving one slot at once store the same address.
#include <dlfcn.h>
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#define FENLA_STR2(x) #x
#define FENLA_STR(x) FENLA_STR2(x)

// library, function
#define FENLA_FFMPEG_FUNCTIONS(X)         \
  X(avcodec, avcodec_alloc_context3)      \
  X(avcodec, avcodec_find_decoder)        \
  X(avcodec, avcodec_find_encoder_by_name) \
  X(avcodec, avcodec_flush_buffers)       \
  X(avcodec, avcodec_free_context)        \
  X(avcodec, avcodec_open2)               \
  X(avcodec, avcodec_parameters_from_context) \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)       \
  X(avcodec, avcodec_receive_packet)      \
  X(avcodec, avcodec_send_frame)          \
  X(avcodec, avcodec_send_packet)         \
  X(avcodec, av_packet_alloc)             \
  X(avcodec, av_packet_clone)             \
  X(avcodec, av_packet_free)              \
  X(avcodec, av_packet_rescale_ts)        \
  X(avcodec, av_packet_unref)             \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_close_input)       \
  X(avformat, avformat_find_stream_info)  \
  X(avformat, avformat_free_context)      \
  X(avformat, avformat_new_stream)        \
  X(avformat, avformat_open_input)        \
  X(avformat, avformat_write_header)      \
  X(avformat, avio_closep)                \
  X(avformat, avio_flush)                 \
  X(avformat, avio_open)                  \
  X(avformat, av_interleaved_write_frame) \
  X(avformat, av_read_frame)              \
  X(avformat, av_write_trailer)           \
  X(avutil, av_channel_layout_copy)       \
  X(avutil, av_channel_layout_default)    \
  X(avutil, av_channel_layout_uninit)     \
  X(avutil, av_dict_free)                 \
  X(avutil, av_dict_set)                  \
  X(avutil, av_dict_set_int)              \
  X(avutil, av_frame_alloc)               \
  X(avutil, av_frame_free)                \
  X(avutil, av_frame_get_buffer)          \
  X(avutil, av_frame_unref)               \
  X(avutil, av_log_get_level)             \
  X(avutil, av_log_set_level)             \
  X(avutil, av_rescale)                   \
  X(avutil, av_rescale_q)                 \
  X(avutil, av_strerror)                  \
  X(swresample, swr_alloc_set_opts2)      \
  X(swresample, swr_convert)              \
  X(swresample, swr_free)                 \
  X(swresample, swr_get_out_samples)      \
  X(swresample, swr_init)

namespace {

constexpr const char* kSoname_avcodec = "libavcodec.so." FENLA_STR(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kSoname_avformat = "libavformat.so." FENLA_STR(LIBAVFORMAT_VERSION_MAJOR);
constexpr const char* kSoname_avutil = "libavutil.so." FENLA_STR(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kSoname_swresample =
    "libswresample.so." FENLA_STR(LIBSWRESAMPLE_VERSION_MAJOR);

}  // namespace

// The slots, each first aimed at its own resolver stub.
#define X(lib, name)                             \
  extern "C" void fenla_ffmpeg_stub_##name();    \
  extern "C" {                                   \
  __attribute__((visibility("hidden"))) void* fenla_ffmpeg_slot_##name = reinterpret_cast<void*>(&fenla_ffmpeg_stub_##name); \
  }
FENLA_FFMPEG_FUNCTIONS(X)
#undef X

namespace {

struct Entry {
  void** slot;
  const char* soname;
  const char* name;
};

const Entry kEntries[] = {
#define X(lib, name) {&fenla_ffmpeg_slot_##name, kSoname_##lib, #name},
    FENLA_FFMPEG_FUNCTIONS(X)
#undef X
};

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "fenla: FFmpeg could not be loaded (%s for %s): %s\n", what, name,
               dlerror());
  std::abort();
}

}  // namespace

// Called by the resolver stubs with the slot to fill; answers the function's address.
extern "C" void* fenla_ffmpeg_resolve(void** slot) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  for (const Entry& e : kEntries) {
    if (e.slot != slot) continue;
    void* lib = dlopen(e.soname, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) fail(e.soname, e.name);
    void* fn = dlsym(lib, e.name);
    if (!fn) fail("dlsym", e.name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    return fn;
  }
  fail("no entry", "?");
}

// The resolver keeps the argument registers (integer, vector and the count of vector arguments
// in %al for variadic calls) across the lookup, then jumps to the function.
asm(R"(
  .text
  .p2align 4
  .type fenla_ffmpeg_resolve_common, @function
fenla_ffmpeg_resolve_common:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %rax
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  call fenla_ffmpeg_resolve
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %rax
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmp *%r11
  .size fenla_ffmpeg_resolve_common, .-fenla_ffmpeg_resolve_common
)");

// Per function: the public entry jumps through its slot; the stub hands the slot to the resolver.
#define X(lib, name)                                              \
  asm(".text\n"                                                   \
      ".globl " #name "\n"                                        \
      ".type " #name ", @function\n"                              \
      ".p2align 4\n" #name ":\n"                                  \
      "  jmp *fenla_ffmpeg_slot_" #name "(%rip)\n"                \
      ".size " #name ", .-" #name "\n"                            \
      ".globl fenla_ffmpeg_stub_" #name "\n"                      \
      ".hidden fenla_ffmpeg_stub_" #name "\n"                     \
      ".type fenla_ffmpeg_stub_" #name ", @function\n"            \
      "fenla_ffmpeg_stub_" #name ":\n"                            \
      "  leaq fenla_ffmpeg_slot_" #name "(%rip), %r11\n"          \
      "  jmp fenla_ffmpeg_resolve_common\n"                       \
      ".size fenla_ffmpeg_stub_" #name ", .-fenla_ffmpeg_stub_" #name "\n");
FENLA_FFMPEG_FUNCTIONS(X)
#undef X

namespace apple::control {

// Whether FFmpeg's libraries are in the process yet (checked without loading them).
bool ffmpeg_loaded() {
  void* lib = dlopen(kSoname_avformat, RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

}  // namespace apple::control
