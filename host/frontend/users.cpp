// SPDX-License-Identifier: Apache-2.0
// users.cpp - the users file (users.h): reading it line by line with a
// reason for each bad one, writing it whole, and the hashes of passwords
// and tokens through libsodium.
#include "host/frontend/users.h"

#include "host/session/error.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plc_host {
namespace {

// Limits on what load_users accepts. A file with 1000 users still loads, and the 1001st is refused
// with its line number.
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxUsers = 1000;
constexpr std::size_t kTokenBytes = 32;

void ensure_sodium()
{
    // sodium_init returns 1 when the library is already up and a negative value only on failure,
    // so each function that needs libsodium may call this first.
    if (sodium_init() < 0)
        throw HostError(ErrorKind::Internal, "the cryptography library (libsodium) cannot start");
}

std::string hex(const unsigned char *bytes, std::size_t count)
{
    // sodium_bin2hex also writes a terminating NUL, so the buffer is one longer than the digits:
    // 32 bytes need 65 characters, and pop_back leaves 64.
    std::string text(count * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, count);
    text.pop_back();
    return text;
}

// Upper-case digits are refused because user_of_token compares the text byte by byte with the
// lower-case output of hex.
bool is_hex64(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The reason a line is not a user, or the user.
std::optional<std::string> parse_line(const std::string &line, User &user)
{
    std::istringstream fields(line);
    std::string name, role, password, token, extra;
    // Extraction stops at the first missing field and leaves the rest empty, so testing the last
    // one covers all four.
    fields >> name >> role >> password >> token;
    if (token.empty())
        return "expected NAME ROLE PASSWORD-HASH TOKEN-HASH";
    if (fields >> extra)
        return "more than four fields";
    if (const auto fault = user_name_fault(name))
        return *fault;
    const auto parsed_role = parse_role(role);
    if (!parsed_role)
        return "unknown role '" + role + "' (viewer, operator or engineer)";
    // needs_rehash returns -1 for a string it cannot parse and 1 for a valid hash made with other
    // limits. Testing for below zero therefore keeps accepting hashes whose cost differs from the
    // current one.
    if (password != "-" && (password.rfind("$argon2id$", 0) != 0 ||
                            crypto_pwhash_str_needs_rehash(password.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                           crypto_pwhash_MEMLIMIT_INTERACTIVE) < 0))
        return "the password hash is not an Argon2id hash (set it with plc-host user passwd " + name + ")";
    if (token != "-" && !is_hex64(token))
        return "the token hash is not 64 hex digits (make a new one with plc-host user token " + name + ")";
    // The "-" placeholders become empty strings here and save_users turns them back. The caller's
    // user is assigned only once every field has passed.
    user = User{name, *parsed_role, password == "-" ? "" : password, token == "-" ? "" : token};
    return std::nullopt;
}

} // namespace

std::string_view role_name(Role role)
{
    switch (role) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Engineer: return "engineer";
    }
    return "viewer";
}

std::optional<Role> parse_role(std::string_view text)
{
    // Matching goes through role_name, so reading and writing share one spelling. The match is
    // exact: "Viewer" is unknown.
    for (Role role : {Role::Viewer, Role::Operator, Role::Engineer})
        if (text == role_name(role))
            return role;
    return std::nullopt;
}

std::optional<std::string> user_name_fault(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName)
        return "a user name has 1 to " + std::to_string(kMaxName) + " characters";
    // A blank in a name would split into two fields in the users file, and a leading '#' would
    // turn the line into a comment, so neither can be let in.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return "a user name holds only letters, digits, '_', '-' and '.'";
    return std::nullopt;
}

void check_private_file(const std::string &path, std::string_view what)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        throw HostError(ErrorKind::BadInput, path + ": cannot read the " + std::string(what) + ": " +
                                                 std::strerror(errno));
    // Any group or other read or write bit refuses the file: 0640 fails, 0600 passes. Execute bits
    // are not looked at.
    if (info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH))
        throw HostError(ErrorKind::BadInput, path + ": the " + std::string(what) +
                                                 " may be readable and writable by its owner only (chmod 600 " +
                                                 path + ")");
}

std::vector<User> load_users(const std::string &path)
{
    ensure_sodium();
    std::vector<User> users;
    struct stat info{};
    // Only ENOENT means "no users yet". Any other stat failure goes on to check_private_file,
    // which reports it instead of passing for an empty list.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return users;
    check_private_file(path, "users file");
    std::ifstream in(path);
    if (!in)
        throw HostError(ErrorKind::BadInput, path + ": cannot read the users file");
    std::string line;
    // Blank and comment lines count too, so the number in an error is the one an editor shows.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        const auto bad = [&](const std::string &reason) {
            return HostError(ErrorKind::BadInput, path + ":" + std::to_string(number) + ": " + reason);
        };
        if (line.size() > kMaxLine)
            throw bad("a line may be at most " + std::to_string(kMaxLine) + " characters");
        // '\r' counts as blank, so an empty line with a Windows line ending is skipped and not
        // reported as a bad user.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        User user;
        if (const auto reason = parse_line(line, user))
            throw bad(*reason);
        // Names must be unique, compared with case. The scan over the users read so far stays
        // small because kMaxUsers bounds it.
        for (const User &other : users)
            if (other.name == user.name)
                throw bad("user '" + user.name + "' is there twice");
        if (users.size() == kMaxUsers)
            throw bad("at most " + std::to_string(kMaxUsers) + " users");
        users.push_back(std::move(user));
    }
    return users;
}

void save_users(const std::string &path, const std::vector<User> &users)
{
    std::string text = "# plc-host users: NAME ROLE PASSWORD-HASH TOKEN-HASH (edit with plc-host user ...)\n";
    // An empty hash is written as "-", since an empty field would leave parse_line with fewer than
    // four.
    for (const User &user : users)
        text += user.name + " " + std::string(role_name(user.role)) + " " +
                (user.password_hash.empty() ? "-" : user.password_hash) + " " +
                (user.token_hash.empty() ? "-" : user.token_hash) + "\n";
    // The new text goes to a file beside the old one, in the same folder, so that rename can
    // replace the old one in a single step. Until then readers see the old file whole.
    const std::string temporary = path + ".new";
    const auto failed = [&](const std::string &what) {
        return HostError(ErrorKind::Storage, "cannot " + what + " " + path + ": " + std::strerror(errno));
    };
    ::unlink(temporary.c_str());
    // O_EXCL refuses a name that already exists, which is why a leftover from an earlier run is
    // unlinked first. The mode is given at creation, so the hashes are at no moment readable by
    // others.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failed("write");
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated, and a result of zero ends it as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // Written by root for a host that runs as a user of its own (the
    // service's): the file belongs to whoever owns its folder.
    struct stat folder{};
    // The folder keeps its trailing slash: "a/b/users" gives "a/b/" and "/users" gives "/". A bare
    // name means the current directory.
    const std::string parent = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    if (ok && ::geteuid() == 0 && ::stat(parent.c_str(), &folder) == 0 && folder.st_uid != 0)
        ok = ::fchown(fd, folder.st_uid, folder.st_gid) == 0;
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close may overwrite errno, and the message below needs the one from the step that failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // The error is built before the unlink, which could change the errno it quotes.
        const HostError error = failed("write");
        ::unlink(temporary.c_str());
        throw error;
    }
}

std::string hash_password(std::string_view password)
{
    ensure_sodium();
    // The bounds count bytes, not letters, so a UTF-8 letter outside ASCII counts more than once.
    if (password.size() < kMinPassword || password.size() > kMaxPassword)
        throw HostError(ErrorKind::BadInput, "a password has " + std::to_string(kMinPassword) + " to " +
                                                 std::to_string(kMaxPassword) + " characters");
    char hash[crypto_pwhash_STRBYTES];
    // libsodium draws a fresh salt on each call and stores it with the limits in the string.
    // Hashing the same password twice gives different strings, so password_matches has to verify,
    // not compare.
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw HostError(ErrorKind::Internal, "not enough memory to hash the password");
    return hash;
}

bool password_matches(const User &user, std::string_view password)
{
    ensure_sodium();
    // hash_password accepts nothing longer than kMaxPassword, so a longer input cannot match and
    // is turned away before the costly hash.
    if (user.password_hash.empty() || password.size() > kMaxPassword)
        return false;
    return crypto_pwhash_str_verify(user.password_hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_api_token()
{
    ensure_sodium();
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    return hex(bytes, sizeof bytes);
}

std::string api_token_hash(std::string_view token)
{
    ensure_sodium();
    unsigned char digest[32];
    // The hash has no key and no salt, so a token gives the same digest each time and can be
    // looked up by it. The 32 bytes become the 64 digits that is_hex64 expects.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(token.data()), token.size(),
                       nullptr, 0);
    return hex(digest, sizeof digest);
}

const User *user_of_token(const std::vector<User> &users, std::string_view token)
{
    const std::string hash = api_token_hash(token);
    const User *found = nullptr;
    // The size test keeps sodium_memcmp within the stored string and passes over users without a
    // token. The loop does not stop at a match. The result points into users and is valid only
    // while that vector is unchanged.
    for (const User &user : users)
        if (user.token_hash.size() == hash.size() &&
            sodium_memcmp(user.token_hash.data(), hash.data(), hash.size()) == 0)
            found = &user;
    return found;
}

} // namespace plc_host
