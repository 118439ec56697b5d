// stdio_files.cpp - the buffered-file layer shared by the POSIX, Win32 and
// simulated platforms (see stdio_files.h).
#include "platform/stdio_files.h"

#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace plat_stdio {

namespace {

#ifdef _WIN32
constexpr int invalid_argument = ERROR_INVALID_PARAMETER;
constexpr int out_of_memory = ERROR_NOT_ENOUGH_MEMORY;
#else
constexpr int invalid_argument = EINVAL;
constexpr int out_of_memory = ENOMEM;
#endif

// The retain data is binary: a text-mode stream on Windows would turn every
// 0x0A byte into 0x0D 0x0A and stop reading at 0x1A, so 'b' is added.
bool binary_mode(const char *mode, char (&out)[8])
{
    size_t length = std::strlen(mode);
    if (length + 2 > sizeof out)
        return false;
    std::memcpy(out, mode, length + 1);
    if (!std::strchr(out, 'b')) {
        out[length] = 'b';
        out[length + 1] = '\0';
    }
    return true;
}

int last_system_error(void)
{
#ifdef _WIN32
    return static_cast<int>(GetLastError());
#else
    return errno;
#endif
}

} // namespace

plat_file *open(const char *path, const char *mode, bool unbuffered, int *error)
{
    char full_mode[8];
    if (!path || !mode || !binary_mode(mode, full_mode)) {
        *error = invalid_argument;
        return nullptr;
    }
    std::FILE *stream = std::fopen(path, full_mode);
    if (!stream) {
        *error = last_system_error();
        return nullptr;
    }
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    plat_file *file = new (std::nothrow) plat_file{stream, false, -1};
    if (!file) {
        std::fclose(stream);
        *error = out_of_memory;
    }
    return file;
}

size_t write(const void *buffer, size_t bytes, plat_file *file)
{
    if (!file)
        return 0;
    size_t written = std::fwrite(buffer, 1, bytes, file->stream);
    if (written < bytes)
        file->failed = true;
    return written;
}

int rename(const char *from, const char *to, int *error)
{
    if (!from || !to) {
        *error = invalid_argument;
        return -1;
    }
#ifdef _WIN32
    // The C runtime's rename refuses an existing target on Windows, while
    // the retain save replaces its backup as on POSIX.
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
#else
    if (std::rename(from, to) == 0)
        return 0;
#endif
    *error = last_system_error();
    return -1;
}

} // namespace plat_stdio

// ----- the operations every platform takes as they are -----

size_t plat_fread(void *buffer, size_t bytes, plat_file *file) { return file ? std::fread(buffer, 1, bytes, file->stream) : 0; }

int plat_fseek(plat_file *file, long offset, int whence)
{
    return file ? std::fseek(file->stream, offset, whence == PLAT_SEEK_END ? SEEK_END : SEEK_SET) : -1;
}

void plat_rewind(plat_file *file)
{
    if (!file)
        return;
    std::rewind(file->stream);
    file->failed = false; // rewind clears the stream's error indicator too
}

int plat_feof(plat_file *file) { return file ? std::feof(file->stream) : 1; }
int plat_ferror(plat_file *file) { return file ? (file->failed || std::ferror(file->stream)) : 1; }
int plat_fflush(plat_file *file) { return file ? std::fflush(file->stream) : -1; }

int plat_fclose(plat_file *file)
{
    if (!file)
        return -1;
    int result = std::fclose(file->stream);
    bool failed = file->failed;
    delete file;
    return failed ? -1 : result;
}
