// SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
// SPDX-License-Identifier: MIT
// Calls the stand-in ShellExecuteExA as a program would, so that the tests can check the stand-in's
// own rules (lookup, consent, elevation) apart from the program:
//   shellexecute CALLS VERB FILE [PARAMETERS]
// makes CALLS calls with one launch request (an empty VERB for none) and prints, after each, the
// result and the thread's error code: "call N: result R error E".

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5) {
        std::fputs("usage: shellexecute CALLS VERB FILE [PARAMETERS]\n", stderr);
        return 2;
    }
    const long calls = std::strtol(argv[1], nullptr, 10);
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = *argv[2] != '\0' ? argv[2] : nullptr;
    info.lpFile = argv[3];
    info.lpParameters = argc == 5 ? argv[4] : nullptr;
    info.nShow = SW_HIDE;
    for (long call = 0; call < calls; ++call) {
        const BOOL result = ShellExecuteExA(&info);
        std::printf("call %ld: result %d error %u\n", call, result, static_cast<unsigned>(GetLastError()));
    }
    return 0;
}
