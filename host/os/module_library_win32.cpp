// SPDX-License-Identifier: Apache-2.0
// module_library_win32.cpp - loading plc_module.dll with LoadLibrary and
// binding its undecorated exports with GetProcAddress.
#include "host/os/module_library.h"
#include "host/os/utf8_path.h"

#include <windows.h>

#include <vector>

namespace plc_host::module_library {

const char *const kModuleFileName = "plc_module.dll";

namespace {

std::string last_error_text(DWORD code)
{
    char *text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message + " (error " + std::to_string(code) + ")";
}

} // namespace

void *open(const std::string &path, std::string &why)
{
    // The module's own dependencies are looked up beside it, not beside
    // plc-host.exe: LOAD_WITH_ALTERED_SEARCH_PATH takes an absolute path.
    const std::wstring wide = std::filesystem::absolute(utf8_path(path)).wstring();
    // No "cannot find the DLL" box on a system that shows one.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    SetErrorMode(previous);
    if (!library)
        why = last_error_text(error);
    return reinterpret_cast<void *>(library);
}

void *find(void *library, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::filesystem::path executable_directory()
{
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return std::filesystem::current_path();
        if (length < name.size())
            return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
        name.resize(name.size() * 2);
    }
}

} // namespace plc_host::module_library
