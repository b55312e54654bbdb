// SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
// SPDX-License-Identifier: MIT
#include "started.h"

#include "../journal.h"
#include "self_path.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

// The parent process as this process sees it at start.
struct Parent {
#ifdef _WIN32
    // Left at 0 when this process is not found in the snapshot.
    DWORD id = 0;
#else
    pid_t id = 0;
#endif
    std::string name; // of its executable; empty if it can't be told
};

#ifdef _WIN32

// From one snapshot of the process list.
Parent parentProcess()
{
    // Two passes over one snapshot: the first finds this process's own entry and takes its
    // parent's id, the second finds the entry with that id and takes its executable name. When the
    // first pass finds nothing, the id stays 0 and the second pass matches nothing.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return {};
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    Parent parent;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            parent.id = entry.th32ParentProcessID;
        }
    }
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (parent.id != 0 && entry.th32ProcessID == parent.id) {
            parent.name = entry.szExeFile;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

std::string narrow(const std::wstring& text)
{
    // A first call with no output buffer only measures the UTF-8 length; a failed measure (0)
    // leaves an empty string.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Windows keeps no record of a parent's command line for its children: read it from the parent's
// process parameters, as a debugger would.
std::string parentCommandLine(DWORD parentId)
{
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parentId);
    if (parent == nullptr) {
        return "null";
    }
    std::string result = "null";
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    // Each step gives the address for the next: the basic information gives the PEB, the PEB gives
    // the process parameters, and those give the command line's buffer and its length in bytes.
    // Any failed step leaves the result as null.
    if (NtQueryInformationProcess(parent, ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
        ReadProcessMemory(parent, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
        ReadProcessMemory(parent, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
        std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
        if (ReadProcessMemory(parent, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length,
                              nullptr)) {
            // Already JSON, as journalStart puts it in the line as it stands.
            result = standin::jsonText(narrow(line).c_str());
        }
    }
    CloseHandle(parent);
    return result;
}

// fd 0 or 1, as on Linux.
std::string streamIdentity(int fd)
{
    // Only 0 means standard input; any other number is taken as standard output.
    HANDLE stream = GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
    switch (GetFileType(stream)) {
    case FILE_TYPE_DISK: {
        char path[MAX_PATH] = {};
        const DWORD length = GetFinalPathNameByHandleA(stream, path, MAX_PATH, 0);
        // A disk file is named by its final path; when that does not fit MAX_PATH, only "file" is
        // given.
        return length > 0 && length < MAX_PATH ? "file:" + std::string(path) : "file";
    }
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_CHAR:
        return "console";
    default:
        return "none";
    }
}

#else

Parent parentProcess()
{
    // The name comes from /proc/<id>/comm; when it can't be read, the name stays empty.
    Parent parent{getppid(), {}};
    std::ifstream comm("/proc/" + std::to_string(parent.id) + "/comm");
    std::getline(comm, parent.name);
    return parent;
}

// The shell's words exactly as it was started, e.g. ["sh", "-c", "the line"].
std::string parentCommandLine(pid_t parentId)
{
    std::ifstream file("/proc/" + std::to_string(parentId) + "/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> words;
    std::istringstream in(all);
    // /proc/<id>/cmdline ends each argument with a NUL byte, so each getline up to '\0' yields one
    // word.
    for (std::string word; std::getline(in, word, '\0');) {
        words.push_back(word);
    }
    // The istreambuf_iterator reads the buffer directly and sets no flags on the stream, so this
    // is null only when the file could not be opened, as when the parent has already gone.
    return file ? standin::jsonList(words) : "null";
}

// "pipe:[inode]" for a pipe, else the file it leads to.
std::string streamIdentity(int fd)
{
    char target[PATH_MAX];
    // readlink writes no terminator, so the returned length bounds the string; a failure gives
    // "none".
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "none";
}

#endif

} // namespace

std::uint64_t currentProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(getpid());
#endif
}

void journalStart(const char* tool, int argc, char** argv,
                  const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        // Joined with single blanks, so the boundaries between arguments are lost: the one
        // argument "RFC 1323" and the two arguments "RFC" and "1323" both give RFC 1323; argv,
        // journalled as a list, keeps them apart.
        arguments += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    // Counts as elevated only when STANDIN_ELEVATED is set and not empty.
    const char* elevated = std::getenv("STANDIN_ELEVATED");
    const Parent parent = parentProcess();
    // Each value is JSON already: text goes through jsonText, while parentCommandLine gives its
    // own JSON, a string on Windows, a list on Linux, or null.
    std::vector<std::pair<std::string, std::string>> fields{
        {"event", standin::jsonText(tool)},
        {"pid", standin::jsonNumber(currentProcessId())},
        {"argv", standin::jsonList(std::vector<std::string>(argv, argv + argc))},
        {"commandLine", standin::jsonText(arguments.c_str())},
        {"image", standin::jsonText(selfPath().c_str())},
        {"parent", standin::jsonText(parent.name.c_str())},
        {"parentCommandLine", parentCommandLine(parent.id)},
        {"stdin", standin::jsonText(streamIdentity(0).c_str())},
        {"stdout", standin::jsonText(streamIdentity(1).c_str())},
        {"elevated", standin::jsonBool(elevated != nullptr && *elevated != '\0')},
    };
    // Extra fields follow the standard ones; a repeated name is written twice within the line.
    fields.insert(fields.end(), extra.begin(), extra.end());
    // One call for all fields, so this start is a single journal line.
    standin::journal(fields);
}
