/* SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors */
/* SPDX-License-Identifier: MIT */
/* The bare cost the start-up benchmark measures enable-tcp-timestamps.exe against: the program's
   first step in plain C, its very calls without C++, its runtime or the stack protector. Into the
   system folder, the same elevated, hidden ShellExecuteExA launch, and the same line when it is
   not made. */

#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

int main(void)
{
    char systemDir[MAX_PATH];
    UINT length = GetSystemDirectoryA(systemDir, MAX_PATH);
    SHELLEXECUTEINFOA info = {0};
    if (length > 0 && length < MAX_PATH) {
        SetCurrentDirectoryA(systemDir);
    }
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "runas";
    info.lpFile = "powershell.exe";
    info.lpParameters = "netsh interface tcp set global timestamps=enabled";
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) {
        printf("Exec failed: %d\n", (int)GetLastError());
        return 1;
    }
    return 0;
}
