// SPDX-License-Identifier: Apache-2.0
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
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
    // The limit covers the mode, an added 'b' and the terminator, so six characters is the longest
    // mode accepted; sizeof works here because out is a reference to the array, not a pointer.
    size_t length = std::strlen(mode);
    if (length + 2 > sizeof out)
        return false;
    std::memcpy(out, mode, length + 1);
    // "r+" becomes "r+b", which the C library reads the same way as "rb+"; a mode that already has
    // its 'b' passes unchanged.
    if (!std::strchr(out, 'b')) {
        out[length] = 'b';
        out[length + 1] = '\0';
    }
    return true;
}

// Has to be read right after the failed call, since a later call may overwrite the value.
int last_system_error(void)
{
#ifdef _WIN32
    return static_cast<int>(GetLastError());
#else
    return errno;
#endif
}

#ifdef _WIN32
constexpr int not_a_file = ERROR_ACCESS_DENIED;

std::FILE *open_regular(const char *path, const char *mode, int *error)
{
    std::FILE *stream = std::fopen(path, mode);
    if (!stream) {
        *error = last_system_error();
        return nullptr;
    }
    struct _stat64 status;
    // Opening can also succeed on a device name such as NUL, which is refused here before the
    // stream is handed out.
    if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(stream);
        *error = not_a_file;
        return nullptr;
    }
    return stream;
}
#else
constexpr int not_a_file = EINVAL;

// Must agree with the mode later given to fdopen. "r+b" gives O_RDWR and "ab" gives O_WRONLY,
// O_CREAT and O_APPEND; an unknown first letter gives -1, which the caller reports as an invalid
// argument.
int open_flags(const char *mode)
{
    bool both = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': return both ? O_RDWR : O_RDONLY;
    case 'w': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (both ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
    }
}

// Opened without blocking (a FIFO without a writer would block a plain
// open for ever) and looked at before any byte is read.
std::FILE *open_regular(const char *path, const char *mode, int *error)
{
    int flags = open_flags(mode);
    if (flags < 0) {
        *error = invalid_argument;
        return nullptr;
    }
    int fd = ::open(path, flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat status;
    // Checks the descriptor rather than the path, so the answer is about the file actually opened
    // even if the name is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *error = not_a_file;
        return nullptr;
    }
    // The current flags are read first because F_SETFL replaces the whole set: writing a bare
    // value would also drop O_APPEND from a stream opened with 'a'.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close, after errno has been saved.
    std::FILE *stream = fdopen(fd, mode);
    if (!stream) {
        *error = errno;
        ::close(fd);
    }
    return stream;
}
#endif

} // namespace

plat_file *open(const char *path, const char *mode, bool unbuffered, int *error)
{
    char full_mode[8];
    if (!path || !mode || !binary_mode(mode, full_mode)) {
        *error = invalid_argument;
        return nullptr;
    }
    std::FILE *stream = open_regular(path, full_mode, error);
    if (!stream)
        return nullptr;
    // setvbuf is only valid before the first read or write on the stream, so it comes straight
    // after opening.
    if (unbuffered)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    // Starts with no failure recorded and tag -1, meaning untracked; the simulated platform
    // overwrites the tag for files opened for writing. The nothrow form returns null, so the
    // stream can be closed instead of leaking.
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
    // The failure is remembered in the file, so plat_ferror and plat_fclose still report it later.
    // On a buffered stream a full count only means that the C library took the bytes.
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

int sync(plat_file *file, int *error)
{
    if (!file) {
        *error = invalid_argument;
        return -1;
    }
    // The system sync below covers only what the kernel has received, so the stream's own buffer
    // has to go first.
    if (std::fflush(file->stream) != 0) {
        *error = errno;
        return -1;
    }
#ifdef _WIN32
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->stream)));
    if (handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle))
        return 0;
    *error = last_system_error();
    return -1;
#else
#if defined(__linux__)
    // fdatasync leaves out metadata not needed to read the data back, such as the modification
    // time, but still writes a changed file size.
    int result = fdatasync(fileno(file->stream));
#else
    int result = fsync(fileno(file->stream));
#endif
    if (result == 0)
        return 0;
    *error = errno;
    return -1;
#endif
}

// Takes the path of a file and syncs the directory that holds it, which on POSIX is what makes a
// creation or rename durable.
int sync_directory(const char *path, int *error)
{
    if (!path) {
        *error = invalid_argument;
        return -1;
    }
#ifdef _WIN32
    return 0;
#else
    const char *slash = std::strrchr(path, '/');
    char directory[4096] = ".";
    if (slash) {
        // "data/a.bin" gives "data"; "/a.bin" has its slash at the start, so one character is kept
        // and gives "/"; a bare "a.bin" leaves the default ".".
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= sizeof directory) {
            *error = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    int fd = ::open(directory, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    int result = fsync(fd);
    if (result != 0)
        *error = errno;
    ::close(fd);
    return result == 0 ? 0 : -1;
#endif
}

} // namespace plat_stdio

// ----- the operations every platform takes as they are -----

size_t plat_fread(void *buffer, size_t bytes, plat_file *file) { return file ? std::fread(buffer, 1, bytes, file->stream) : 0; }

int plat_fseek(plat_file *file, long offset, int whence)
{
    // Any whence other than PLAT_SEEK_END counts from the start of the file.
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
// The file's own flag is needed besides the stream's: the simulated platform sets it for injected
// failures that never reach the stream.
int plat_ferror(plat_file *file) { return file ? (file->failed || std::ferror(file->stream)) : 1; }
int plat_fflush(plat_file *file) { return file ? std::fflush(file->stream) : -1; }

int plat_fclose(plat_file *file)
{
    if (!file)
        return -1;
    // The stream is gone and the file is freed whatever the result, so the pointer must not be
    // used again. An earlier failed write turns a successful close into -1.
    int result = std::fclose(file->stream);
    bool failed = file->failed;
    delete file;
    return failed ? -1 : result;
}

// ----- the working directory, shared by every platform -----

bool plat_working_directory(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
#ifdef _WIN32
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(size), buffer);
    // With too small a buffer the call returns the size it needs, terminator included, so a length
    // not below size means nothing usable was stored.
    return length > 0 && length < size;
#else
    return getcwd(buffer, size) != nullptr;
#endif
}

bool plat_directory_at(const char *path, bool *is_working)
{
    if (is_working)
        *is_working = false;
    if (!path)
        return false;
#ifdef _WIN32
    DWORD attributes = GetFileAttributesA(path);
    bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_working)
        *is_working = directory;
    return directory;
#else
    struct stat at_path, working;
    if (stat(path, &at_path) != 0 || !S_ISDIR(at_path.st_mode))
        return false;
    // Compares device and inode instead of text, so a relative path, an absolute path or a
    // symbolic link to the working directory all match.
    if (is_working)
        *is_working = stat(".", &working) == 0 && working.st_dev == at_path.st_dev && working.st_ino == at_path.st_ino;
    return true;
#endif
}
