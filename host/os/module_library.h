// SPDX-License-Identifier: Apache-2.0
// module_library.h - the OS's library loader under module_binding.cpp:
// module_library_posix.cpp (dlopen) and module_library_win32.cpp
// (LoadLibrary/GetProcAddress), one of them built per target.
#pragma once

#include <filesystem>
#include <string>

namespace plc_host::module_library {

// The module's file name on this OS, as the build writes it.
extern const char *const kModuleFileName;

// Loads the library and binds all its references now; null with why set
// when it cannot be loaded.
void *open(const std::string &path, std::string &why);
// The address of an exported name, null when the library lacks it.
void *find(void *library, const char *name);
void close(void *library);

// The folder of the running executable (the current one if unknown).
std::filesystem::path executable_directory();

} // namespace plc_host::module_library
