// SPDX-License-Identifier: Apache-2.0
// frozen_storage_preload.cpp - a frozen file system for child processes,
// loaded with LD_PRELOAD.
//
// While a file named "plc-test-frozen" exists in the process's working
// directory (the retain directory), every fsync and fdatasync waits: the
// storage does not answer, as a frozen or very slow disk does not. Removing
// the file thaws it. The module's saver syncs each file before putting it
// in place, so a freeze holds a save at that step.
#include <dlfcn.h>
#include <unistd.h>

#include <ctime>

namespace {

using sync_fn = int (*)(int);

void wait_while_frozen()
{
    const timespec step{0, 5 * 1000 * 1000};
    while (access("plc-test-frozen", F_OK) == 0)
        nanosleep(&step, nullptr);
}

sync_fn next(const char *name) { return reinterpret_cast<sync_fn>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" int fdatasync(int fd)
{
    static const sync_fn real = next("fdatasync");
    wait_while_frozen();
    return real(fd);
}

extern "C" int fsync(int fd)
{
    static const sync_fn real = next("fsync");
    wait_while_frozen();
    return real(fd);
}
