// SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
// SPDX-License-Identifier: MIT
// The canary of GCC's stack protector in the Windows build, in place of libssp's. libssp seeds it
// from CryptGenRandom, which loads a cryptographic service provider at every start; RtlGenRandom
// (ADVAPI32's SystemFunction036) is the system's own random source and loads nothing.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <ntsecapi.h>

#include <cstdint>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the names GCC's protector uses.
extern "C" {
uintptr_t __stack_chk_guard;

// A guarded frame found its canary overwritten: nothing on this stack is to be trusted, so end
// at once, with the status Windows gives an overrun stack buffer, and run nothing else.
[[noreturn]] void __stack_chk_fail()
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
    __builtin_unreachable();
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Before main and every other constructor, so that every guarded frame sees the same canary. It
// is itself unguarded: the canary changes under it. Should the random source fail, a terminator
// canary (a zero, a line feed and 0xff) still stops the string copies that overrun a buffer.
__attribute__((constructor(101), no_stack_protector)) void seedStackGuard()
{
    uintptr_t canary = 0;
    if (!RtlGenRandom(&canary, sizeof canary)) {
        canary = 0xff0a000000000000U; // in memory: 00 00 00 00 00 00 0a ff
    }
    __stack_chk_guard = canary;
}

} // namespace
