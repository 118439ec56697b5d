// SPDX-License-Identifier: Apache-2.0
// stdio_files.h - the buffered-file layer that every platform shares: the
// retain files as C streams, opened in binary mode, with the error flag of
// a short write kept beside the stream.
//
// POSIX (posix.cpp) and Win32 (win32.cpp) forward their plat_f* calls here;
// the simulated platform (sim.cpp) puts its fault checks (power cut,
// capacity, refused creation) in front of the same calls. The operations
// that read or only position a stream are defined here once for all three
// (plat_fread, plat_fseek, plat_rewind, plat_feof, plat_ferror, plat_fflush,
// plat_fclose). The others report a failure's error code through *error so
// that each platform records it in its own last-error slot.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

struct plat_file {
    std::FILE *stream;
    bool failed; // a write was refused or cut short since the last rewind
    int tag;     // free for the platform (the simulation's file record)
};

namespace plat_stdio {

// Open `path` with a C stream mode ('b' added where streams translate
// newlines). unbuffered: every write goes straight to the system. Only a
// regular file is opened: a directory, a FIFO or a device (also behind a
// link) is refused at once, without waiting for a FIFO's other end. Null on
// failure, with *error set.
plat_file *open(const char *path, const char *mode, bool unbuffered, int *error);
// Write all `bytes` or mark the file failed; the count written.
size_t write(const void *buffer, size_t bytes, plat_file *file);
// Replace `to` by `from`. 0 on success, else -1 with *error set.
int rename(const char *from, const char *to, int *error);
// Flush the stream and have the system write the file's data to the
// storage device. 0 on success, else -1 with *error set.
int sync(plat_file *file, int *error);
// Make the names in the directory that holds `path` durable (POSIX); 0 at
// once where a rename is already written through (Win32).
int sync_directory(const char *path, int *error);

} // namespace plat_stdio
