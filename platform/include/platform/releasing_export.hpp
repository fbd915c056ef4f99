#pragma once
// Exported functions that may let go of the library's last hold, and so of the last
// reference that keeps the library mapped when the application has let go of it while the
// call ran (an application thread unloads the library while another disconnects).
//
// Whoever gives back the last reference must not run code of the library afterwards, and
// an application thread must return into the application. So the export is a small stub
// written in assembly around its body, an ordinary function with the export's parameters
// that lives in a platform::LastReferenceFrame: the stub calls the body, asks
// ost_take_last_reference() for a reference that the body left, and when there is one it
// jumps to the system's unload with the reference instead of returning. Its frame is gone
// by then, so the unload returns straight to the application, with its own answer, 0, as
// the export's. Nothing of the library runs after it, and no other thread need be trusted
// to wait until this one has left the library (a helper thread that unloads cannot know
// when that is; on Windows FreeLibraryAndExitThread serves only threads that end).
// An answer other than 0 cannot go back that way; the library then stays loaded until the
// process ends.
//
//   extern "C" std::int32_t OSTREL_CALL my_export_body(std::int16_t id) {
//       const platform::LastReferenceFrame frame;
//       return ...;
//   }
//   OST_RELEASING_EXPORT(My_Export, my_export_body, 4);
//
// The body answers the export's result widened to 32 bits; the last argument is the size
// of the export's parameters on the stack of a 32-bit call (each rounded up to 4 bytes),
// which the stub of the 32-bit stdcall convention copies and removes.

#include <cstdint>

#include "platform/library_lifetime.hpp"

extern "C" {
// The reference left by the last hold released in the export's frame once that frame has
// ended, to be given back through ost_unload_library; null when none is left or when
// `result`, the export's answer, is not 0.
void* ost_take_last_reference(std::int32_t result) noexcept;
// The system's unload (platform/src/library_unload.hpp).
extern void* ost_unload_library;
}

#if defined(__x86_64__) && defined(__ELF__)

#if defined(__CET__)
#define OST_RELEASING_EXPORT_BRANCH_TARGET "endbr64\n"
#else
#define OST_RELEASING_EXPORT_BRANCH_TARGET ""
#endif

// System V: the arguments stay in their registers for the body; rbx keeps its answer.
#define OST_RELEASING_EXPORT(name, body, stack_bytes)                        \
    __asm__(".text\n"                                                        \
            ".globl " #name "\n"                                             \
            ".type " #name ", @function\n"                                   \
            ".p2align 4\n" #name ":\n"                                       \
            ".cfi_startproc\n" OST_RELEASING_EXPORT_BRANCH_TARGET            \
            "pushq %rbx\n"                                                   \
            ".cfi_def_cfa_offset 16\n"                                       \
            ".cfi_offset %rbx, -16\n"                                        \
            "call " #body "@PLT\n"                                           \
            "movl %eax, %ebx\n"                                              \
            "movl %eax, %edi\n"                                              \
            "call ost_take_last_reference@PLT\n"                             \
            "testq %rax, %rax\n"                                             \
            "jnz 1f\n"                                                       \
            "movl %ebx, %eax\n"                                              \
            ".cfi_remember_state\n"                                          \
            "popq %rbx\n"                                                    \
            ".cfi_def_cfa_offset 8\n"                                        \
            ".cfi_restore %rbx\n"                                            \
            "ret\n"                                                          \
            "1:\n"                                                           \
            ".cfi_restore_state\n"                                           \
            "movq %rax, %rdi\n"                                              \
            "popq %rbx\n"                                                    \
            ".cfi_def_cfa_offset 8\n"                                        \
            ".cfi_restore %rbx\n"                                            \
            "movq ost_unload_library@GOTPCREL(%rip), %rax\n"                 \
            "jmp *(%rax)\n"                                                  \
            ".cfi_endproc\n"                                                 \
            ".size " #name ", .-" #name "\n")

#elif defined(__x86_64__) && defined(_WIN64)

// Windows x64: four parameters at most, all in registers; the stub gives the body the
// 32 bytes of home space and keeps the stack aligned; rbx keeps its answer. The unwind
// data describes the prologue; the tail jump through memory is a valid epilogue.
#define OST_RELEASING_EXPORT(name, body, stack_bytes)                        \
    __asm__(".text\n"                                                        \
            ".globl " #name "\n"                                             \
            ".def " #name "; .scl 2; .type 32; .endef\n"                     \
            ".p2align 4\n"                                                   \
            ".seh_proc " #name "\n" #name ":\n"                              \
            "pushq %rbx\n"                                                   \
            ".seh_pushreg %rbx\n"                                            \
            "subq $32, %rsp\n"                                               \
            ".seh_stackalloc 32\n"                                           \
            ".seh_endprologue\n"                                             \
            "call " #body "\n"                                               \
            "movl %eax, %ebx\n"                                              \
            "movl %eax, %ecx\n"                                              \
            "call ost_take_last_reference\n"                                 \
            "testq %rax, %rax\n"                                             \
            "jnz 1f\n"                                                       \
            "movl %ebx, %eax\n"                                              \
            "addq $32, %rsp\n"                                               \
            "popq %rbx\n"                                                    \
            "ret\n"                                                          \
            "1:\n"                                                           \
            "movq %rax, %rcx\n"                                              \
            "addq $32, %rsp\n"                                               \
            "popq %rbx\n"                                                    \
            "jmp *ost_unload_library(%rip)\n"                                \
            ".seh_endproc\n")

#elif defined(__i386__) && defined(_WIN32)

// Windows x86, stdcall: the stub copies the `stack_bytes` of arguments for the body,
// which removes them. For the tail jump the return address and the handle (the unload's
// one argument) are moved up so that the unload's own removal of 4 bytes leaves the stack
// as the export's removal of `stack_bytes` would.
#define OST_RELEASING_EXPORT(name, body, stack_bytes)                                       \
    __asm__(".text\n"                                                                       \
            ".globl _" #name "@" #stack_bytes "\n"                                          \
            ".def _" #name "@" #stack_bytes "; .scl 2; .type 32; .endef\n"                  \
            ".p2align 4\n"                                                                  \
            "_" #name "@" #stack_bytes ":\n"                                                \
            ".rept " #stack_bytes "/4\n"                                                    \
            "pushl " #stack_bytes "(%esp)\n"                                                \
            ".endr\n"                                                                       \
            "call _" #body "@" #stack_bytes "\n"                                            \
            "pushl %ebx\n"                                                                  \
            "movl %eax, %ebx\n"                                                             \
            "pushl %eax\n"                                                                  \
            "call _ost_take_last_reference\n"                                               \
            "addl $4, %esp\n"                                                               \
            "movl %ebx, %ecx\n"                                                             \
            "popl %ebx\n"                                                                   \
            "testl %eax, %eax\n"                                                            \
            "jnz 1f\n"                                                                      \
            "movl %ecx, %eax\n"                                                             \
            "ret $" #stack_bytes "\n"                                                       \
            "1:\n"                                                                          \
            "movl (%esp), %edx\n"                                                           \
            "movl %edx, " #stack_bytes "-4(%esp)\n"                                         \
            "movl %eax, " #stack_bytes "(%esp)\n"                                           \
            "addl $" #stack_bytes "-4, %esp\n"                                              \
            "jmp *_ost_unload_library\n")

#else
#error "no releasing export stub for this target"
#endif
