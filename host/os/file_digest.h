// SPDX-License-Identifier: Apache-2.0
// file_digest.h - the SHA-256 of a file, as the program slot shows it for
// the module in place (OpenSSL's libcrypto on POSIX, the system's CNG
// provider on Windows).
#pragma once

#include <string>

namespace plc_host {

// Lower-case hexadecimal SHA-256 of the file's bytes; throws
// std::runtime_error when it cannot be read.
std::string sha256_of_file(const std::string &path);

} // namespace plc_host
