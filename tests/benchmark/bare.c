/* SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors */
/* SPDX-License-Identifier: MIT */
/* The bare cost the start-up benchmark measures enable-tcp-timestamps.exe against: a C program
   that makes only the program's first call, the same elevated, hidden ShellExecuteExA launch. */

#include <windows.h>
#include <shellapi.h>

int main(void)
{
    SHELLEXECUTEINFOA info = {0};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "runas";
    info.lpFile = "powershell.exe";
    info.lpParameters = "netsh interface tcp set global timestamps=enabled";
    info.nShow = SW_HIDE;
    return ShellExecuteExA(&info) ? 0 : 1;
}
