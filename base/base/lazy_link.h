// Libraries loaded on first use: the program is not linked with them (their trees cost start-up
// time and memory before they are needed). Each function the program calls is defined as a jump
// through a slot; the slot first points at a stub that hands it to a resolver, which dlopens the
// library, looks the function up, fills the slot and goes on with the call, registers intact.
// Written by hand because Debian ships no lazy-binding stub generator; x86-64 only (elsewhere the
// libraries are linked as usual).
//
// A library's file (see ffmpeg_lazy.cpp, curl_lazy.cpp) names kSoname_<library>, lists its
// functions as LIST(X, tag) expanding X(tag, library, function) for each, and says
// FENLA_LAZY_LIBRARY(tag, LIST, "what"). A function missing from the list is an undefined
// reference at link time: add it there.
//
// A list declared with FENLA_LAZY_UNLOADABLE_LIBRARY instead can be taken out of the process
// again (a call's codec libraries, when the call has ended): every object that keeps state of
// those libraries or calls them holds a `Hold` naming the list's `what`, and `unload_unused`
// closes the libraries of lists nobody holds and points their slots back at the stubs, so the
// next call loads them again. A list whose libraries keep process-wide state (threads, tables
// set up once) names a function that ends it, FENLA_LAZY_UNLOADABLE_LIBRARY_ENDED_BY: it runs
// before they are closed, and answering false (the state is still in use) keeps them loaded.
//
// Threads: any. Two threads resolving one slot at once store the same address.
#pragma once

#include <span>
#include <string_view>

namespace base::lazy_link {

struct Entry {
  void** slot;
  void* stub;
  const char* soname;
  const char* name;
};

// One list's functions.
struct Library {
  std::span<const Entry> entries;
  const char* what;
  // Ends the libraries' process-wide state before they are closed; false keeps them. Runs under
  // the lists' lock: it may call the list's functions, and nobody holds the list meanwhile. A
  // thread it waits for must find the functions it calls bound already (see `bound`): resolving
  // one takes that lock.
  bool (*end)() = nullptr;
};

// Fills `slot` from its entry in `library` (the library opened, the function looked up) and
// answers the function; a library or function that cannot be had ends the program with a line
// naming `what` (the program cannot go on without it).
void* resolve(void** slot, const Library& library);

// Enters an unloadable list for `unload_unused` (done by FENLA_LAZY_UNLOADABLE_LIBRARY).
bool enter(const Library& library);

// Keeps the unloadable list called `what` in the process while it lives. A name no such list
// has holds nothing (where the libraries are linked as usual).
class Hold {
 public:
  explicit Hold(const char* what);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  const Library* library_;
};

// Closes the libraries of every unloadable list that is loaded and held by nobody.
void unload_unused();

// Whether the list called `what` has a library open through its stubs.
bool loaded(const char* what);

// Whether `function` of the unloadable list called `what` has its slot filled: a call to it
// goes straight to the library, without the resolver or its lock.
bool bound(const char* what, std::string_view function);

// Whether a shared object whose file name starts with `file` ("libnss3.so") is in the process,
// loaded by anyone.
bool in_process(std::string_view file);

}  // namespace base::lazy_link

#define FENLA_LAZY_DECLARE_SLOT(tag, lib, name)                                                \
  extern "C" void fenla_##tag##_stub_##name();                                                 \
  extern "C" {                                                                                 \
  __attribute__((visibility("hidden"))) void* fenla_##tag##_slot_##name =                      \
      reinterpret_cast<void*>(&fenla_##tag##_stub_##name);                                     \
  }

#define FENLA_LAZY_TABLE_ENTRY(tag, lib, name)                                                 \
  {&fenla_##tag##_slot_##name, reinterpret_cast<void*>(&fenla_##tag##_stub_##name),            \
   kSoname_##lib, #name},

// The entry of the resolver keeps the argument registers (integer, vector and the count of
// vector arguments in %al for variadic calls) across the lookup, then jumps to the function.
#define FENLA_LAZY_RESOLVER_ASM(tag)                                                           \
  asm(".text\n"                                                                                \
      ".p2align 4\n"                                                                           \
      ".type fenla_" #tag "_resolve_common, @function\n"                                       \
      "fenla_" #tag "_resolve_common:\n"                                                       \
      "  pushq %rbp\n  movq %rsp, %rbp\n"                                                      \
      "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n"                               \
      "  pushq %r8\n  pushq %r9\n  pushq %rax\n  pushq %rax\n"                                 \
      "  subq $128, %rsp\n"                                                                    \
      "  movdqu %xmm0, 0(%rsp)\n  movdqu %xmm1, 16(%rsp)\n"                                    \
      "  movdqu %xmm2, 32(%rsp)\n  movdqu %xmm3, 48(%rsp)\n"                                   \
      "  movdqu %xmm4, 64(%rsp)\n  movdqu %xmm5, 80(%rsp)\n"                                   \
      "  movdqu %xmm6, 96(%rsp)\n  movdqu %xmm7, 112(%rsp)\n"                                  \
      "  movq %r11, %rdi\n"                                                                    \
      "  call fenla_" #tag "_resolve\n"                                                        \
      "  movq %rax, %r11\n"                                                                    \
      "  movdqu 0(%rsp), %xmm0\n  movdqu 16(%rsp), %xmm1\n"                                    \
      "  movdqu 32(%rsp), %xmm2\n  movdqu 48(%rsp), %xmm3\n"                                   \
      "  movdqu 64(%rsp), %xmm4\n  movdqu 80(%rsp), %xmm5\n"                                   \
      "  movdqu 96(%rsp), %xmm6\n  movdqu 112(%rsp), %xmm7\n"                                  \
      "  addq $128, %rsp\n"                                                                    \
      "  popq %rax\n  popq %rax\n  popq %r9\n  popq %r8\n"                                     \
      "  popq %rcx\n  popq %rdx\n  popq %rsi\n  popq %rdi\n"                                   \
      "  popq %rbp\n"                                                                          \
      "  jmp *%r11\n"                                                                          \
      ".size fenla_" #tag "_resolve_common, .-fenla_" #tag "_resolve_common\n");

// Per function: the public entry jumps through its slot; the stub hands the slot to the resolver.
#define FENLA_LAZY_FUNCTION_ASM(tag, lib, name)                                                \
  asm(".text\n"                                                                                \
      ".globl " #name "\n"                                                                     \
      ".type " #name ", @function\n"                                                           \
      ".p2align 4\n" #name ":\n"                                                               \
      "  jmp *fenla_" #tag "_slot_" #name "(%rip)\n"                                           \
      ".size " #name ", .-" #name "\n"                                                         \
      ".globl fenla_" #tag "_stub_" #name "\n"                                                 \
      ".hidden fenla_" #tag "_stub_" #name "\n"                                                \
      ".type fenla_" #tag "_stub_" #name ", @function\n"                                       \
      "fenla_" #tag "_stub_" #name ":\n"                                                       \
      "  leaq fenla_" #tag "_slot_" #name "(%rip), %r11\n"                                     \
      "  jmp fenla_" #tag "_resolve_common\n"                                                  \
      ".size fenla_" #tag "_stub_" #name ", .-fenla_" #tag "_stub_" #name "\n");

// The slots, the table, the resolver and the functions of one list.
#define FENLA_LAZY_LIBRARY(tag, LIST, what) FENLA_LAZY_LIBRARY_ENDED_BY(tag, LIST, what, nullptr)

#define FENLA_LAZY_LIBRARY_ENDED_BY(tag, LIST, what, end)                                      \
  LIST(FENLA_LAZY_DECLARE_SLOT, tag)                                                           \
  namespace {                                                                                  \
  const base::lazy_link::Entry kEntries_##tag[] = {LIST(FENLA_LAZY_TABLE_ENTRY, tag)};         \
  const base::lazy_link::Library kLibrary_##tag{kEntries_##tag, what, end};                    \
  }                                                                                            \
  extern "C" void* fenla_##tag##_resolve(void** slot) {                                        \
    return base::lazy_link::resolve(slot, kLibrary_##tag);                                     \
  }                                                                                            \
  FENLA_LAZY_RESOLVER_ASM(tag)                                                                 \
  LIST(FENLA_LAZY_FUNCTION_ASM, tag)

#define FENLA_LAZY_UNLOADABLE_LIBRARY(tag, LIST, what)                                         \
  FENLA_LAZY_UNLOADABLE_LIBRARY_ENDED_BY(tag, LIST, what, nullptr)

#define FENLA_LAZY_UNLOADABLE_LIBRARY_ENDED_BY(tag, LIST, what, end)                           \
  FENLA_LAZY_LIBRARY_ENDED_BY(tag, LIST, what, end)                                            \
  namespace {                                                                                  \
  [[maybe_unused]] const bool kEntered_##tag = base::lazy_link::enter(kLibrary_##tag);         \
  }
