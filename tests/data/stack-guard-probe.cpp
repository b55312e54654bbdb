// SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
// SPDX-License-Identifier: MIT
// Built by the tests with src/stack_guard.cpp and the release's protector flags, run under Wine:
//   stack-guard-probe canary   prints the canary this run was given
//   stack-guard-probe TEXT     copies TEXT into an 8-byte buffer of a guarded frame

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" uintptr_t __stack_chk_guard; // NOLINT(bugprone-reserved-identifier): GCC's name

static void copy(const char* text)
{
    char buffer[8];
    std::strcpy(buffer, text); // NOLINT: overrunning it is the point
    std::puts(buffer);
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "canary") == 0) {
        std::printf("%016llx\n", static_cast<unsigned long long>(__stack_chk_guard));
        return 0;
    }
    copy(argc == 2 ? argv[1] : "");
    return 0;
}
