// SPDX-License-Identifier: Apache-2.0
// standard_input_win32.cpp - standard input on Windows, which has no poll
// for it. A console is read only once a whole line is typed (a console
// read blocks until Enter), as UTF-16 turned into UTF-8. A pipe or a file
// is read by a thread of its own that may block in ReadFile (not every
// pipe can be peeked: Wine's pipes from the Unix side cannot); the
// terminal waits for what it read with a time-out. That thread is left blocked when the run ends.
#include "host/terminal/standard_input.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plc_host {

namespace {

long read_now(HANDLE input, char *buffer, std::size_t size)
{
    DWORD got = 0;
    if (!ReadFile(input, buffer, static_cast<DWORD>(size), &got, nullptr))
        return 0;
    return static_cast<long>(got);
}

// A typed line as UTF-8 whatever the console's code page: read as UTF-16
// and converted (each UTF-16 unit makes at most 3 bytes). -1 when nothing
// came that converts.
long read_console(HANDLE input, char *buffer, std::size_t size)
{
    std::vector<wchar_t> wide(std::max<std::size_t>(size / 3, 1));
    DWORD got = 0;
    if (!ReadConsoleW(input, wide.data(), static_cast<DWORD>(wide.size()), &got, nullptr))
        return 0;
    if (got == 0)
        return 0;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(got), buffer,
                                          static_cast<int>(size), nullptr, nullptr);
    return bytes > 0 ? bytes : -1;
}

// What the reading thread got and not yet handed on. Allocated once and
// never freed: the thread may still be blocked in ReadFile at exit.
struct BackgroundReader {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string pending;
    bool ended = false;

    explicit BackgroundReader(HANDLE input)
    {
        std::thread([this, input] {
            char chunk[512];
            for (;;) {
                const long got = read_now(input, chunk, sizeof chunk);
                std::lock_guard lock(mutex);
                if (got <= 0) {
                    ended = true;
                } else {
                    pending.append(chunk, static_cast<std::size_t>(got));
                }
                arrived.notify_all();
                if (got <= 0)
                    return;
            }
        }).detach();
    }

    long take(char *buffer, std::size_t size, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, timeout, [this] { return !pending.empty() || ended; });
        if (pending.empty())
            return ended ? 0 : -1;
        const std::size_t count = std::min(size, pending.size());
        std::memcpy(buffer, pending.data(), count);
        pending.erase(0, count);
        return static_cast<long>(count);
    }
};

// True when the console's input holds an Enter key press. Events that are
// no key presses (focus, mouse, resizing) are taken out, so that waiting
// on the console does not wake for them again.
bool console_line_ready(HANDLE input)
{
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0)
        return false;
    std::vector<INPUT_RECORD> events(count);
    DWORD seen = 0;
    if (!PeekConsoleInputW(input, events.data(), count, &seen))
        return false;
    bool keys = false;
    for (DWORD i = 0; i < seen; ++i) {
        if (events[i].EventType != KEY_EVENT)
            continue;
        keys = true;
        if (events[i].Event.KeyEvent.bKeyDown && events[i].Event.KeyEvent.uChar.UnicodeChar == L'\r')
            return true;
    }
    if (!keys)
        ReadConsoleInputW(input, events.data(), seen, &seen);
    return false;
}

} // namespace

long read_standard_input(char *buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return 0;
    DWORD mode = 0;
    if (GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode)) {
        if (WaitForSingleObject(input, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0 ||
            !console_line_ready(input)) {
            Sleep(10); // the console woke for something that is no line yet
            return -1;
        }
        return read_console(input, buffer, size);
    }
    static BackgroundReader *const reader = new BackgroundReader(input);
    return reader->take(buffer, size, timeout);
}

} // namespace plc_host
