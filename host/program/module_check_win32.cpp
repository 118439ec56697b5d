// SPDX-License-Identifier: Apache-2.0
// module_check_win32.cpp - the checking child on Windows: CreateProcess of
// the checker with its output on a pipe, TerminateProcess at the time limit
// (module_check.h).
#include "host/program/module_check.h"

#include <windows.h>

#include <thread>

namespace plc_host {

namespace {

ModuleReport failed(std::string why)
{
    ModuleReport report;
    report.error = std::move(why);
    return report;
}

// One argument quoted as the C runtime splits a command line.
std::string quoted(const std::string &arg)
{
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

} // namespace

std::string own_executable_path()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return length == 0 || length == MAX_PATH ? std::string() : std::string(path, length);
}

ModuleReport check_module_in_child(const std::string &checker, const std::string &module_path,
                                   const std::string &retain_dir, const std::optional<std::string> &plc_id,
                                   std::chrono::milliseconds limit)
{
    std::string command = quoted(checker) + " " + kCheckChildFlag + " " + quoted(module_path) + " " + quoted(retain_dir);
    if (plc_id)
        command += " " + quoted(*plc_id);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return failed("cannot start the module check (pipe)");
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(checker.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &child);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return failed("cannot start the module check " + checker);
    }
    // The pipe is drained on a thread of its own so that a child that
    // prints much never blocks; the wait below bounds the whole check.
    std::string output;
    std::thread reader([&] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0)
            if (output.size() < (1u << 20))
                output.append(chunk, got);
    });
    const DWORD waited = WaitForSingleObject(child.hProcess, static_cast<DWORD>(limit.count()));
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    reader.join(); // the child's end of the pipe is gone with it
    CloseHandle(read_end);
    if (waited != WAIT_OBJECT_0)
        return failed("the module did not finish loading within " + std::to_string((limit.count() + 999) / 1000) +
                      " s while being checked");
    if (auto report = parse_report(output))
        return *report;
    return failed("the module crashed while being checked");
}

} // namespace plc_host
