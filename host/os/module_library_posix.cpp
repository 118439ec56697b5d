// SPDX-License-Identifier: Apache-2.0
// module_library_posix.cpp - loading the module with dlopen.
#include "host/os/module_library.h"

#include <dlfcn.h>

namespace plc_host::module_library {

// Wraps the dlopen family: open gives a handle that find and close take.
const char *const kModuleFileName = "libplc_module.so";

void *open(const std::string &path, std::string &why)
{
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the module's symbols from libraries loaded later.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *error = dlerror();
        why = error ? error : "unknown error";
    }
    return library;
}

void *find(void *library, const char *name)
{
    // Clears any older error text before the lookup.
    dlerror();
    return dlsym(library, name);
}

void close(void *library) { dlclose(library); }

std::filesystem::path executable_directory()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

} // namespace plc_host::module_library
