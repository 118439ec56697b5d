// SPDX-License-Identifier: Apache-2.0
// users.h - the people who may use the host over the network, their roles,
// and the file that holds them.
//
// The file ("http-users" in the retain directory by default) holds one
// user a line, fields split by blanks:
//     NAME ROLE PASSWORD-HASH TOKEN-HASH
// NAME: 1 to 32 letters, digits, '_', '-' or '.'; ROLE: viewer, operator or
// engineer; PASSWORD-HASH: libsodium's Argon2id string (crypto_pwhash_str),
// or "-" for no password; TOKEN-HASH: the BLAKE2b hash (64 hex digits) of
// the user's API token, or "-" for none. Blank lines and lines opening with
// '#' are skipped. The file holds secrets' hashes: it is refused when its
// group or others may read it, and written with mode 0600 only.
//
// No module is needed for any of this: plc-host's "user" subcommand edits
// the file while a host may be running, and the web panel reads it again
// when it changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host {

enum class Role { Viewer = 0, Operator = 1, Engineer = 2 };

std::string_view role_name(Role role);
std::optional<Role> parse_role(std::string_view text);
// True when a holder of `held` may do what needs `needed`.
constexpr bool role_covers(Role held, Role needed) { return static_cast<int>(held) >= static_cast<int>(needed); }

struct User {
    std::string name;
    Role role = Role::Viewer;
    std::string password_hash; // empty: no password (no sign-in)
    std::string token_hash;    // empty: no API token
};

// The name of the users file in the retain directory.
inline constexpr const char *kUsersFileName = "http-users";
// Passwords: at least kMinPassword characters, at most kMaxPassword.
inline constexpr std::size_t kMinPassword = 8;
inline constexpr std::size_t kMaxPassword = 128;

// A name as the users file takes it, else the reason.
std::optional<std::string> user_name_fault(std::string_view name);

// The file's users. A missing file is no users. Throws HostError BadInput
// "FILE:LINE: reason" for a bad line, "FILE: ..." for a file group or
// others may read or one that cannot be read.
std::vector<User> load_users(const std::string &path);
// Replaces the file as a whole (a new file renamed over it, mode 0600).
// Throws HostError Storage.
void save_users(const std::string &path, const std::vector<User> &users);

// Refuses (HostError BadInput) a file whose group or others may read it.
void check_private_file(const std::string &path, std::string_view what);

// An Argon2id hash of the password (libsodium's interactive limits).
// Throws HostError BadInput for a password out of bounds.
std::string hash_password(std::string_view password);
// Whether the password matches the hash; a user without a password
// matches none. Takes as long as a hash either way.
bool password_matches(const User &user, std::string_view password);

// A new API token: 32 random bytes as 64 hex digits.
std::string new_api_token();
// The hash the users file keeps of a token.
std::string api_token_hash(std::string_view token);
// The user whose token this is, nullptr for none (compared in constant time).
const User *user_of_token(const std::vector<User> &users, std::string_view token);

} // namespace plc_host
