// SPDX-License-Identifier: Apache-2.0
// web_token.cpp - the panel's token file and the checks of the credentials
// a state-changing request carries.
#include "host/os/utf8_path.h"
#include "host/web/web_token.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace plc_host::web {
namespace {

// Both limits are inclusive and apply after trimming. A generated token, 32 bytes written as 64
// digits, lies within them.
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
constexpr std::size_t kRandomBytes = 32;

// The end is cut first, so a text of blanks only is already empty when the front is scanned, and
// substr(0) returns an empty string.
std::string trimmed(std::string text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

void fill_random(unsigned char *bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop
        // resumes at done until the buffer is full.
        const ssize_t got = getrandom(bytes + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error(std::string("no random bytes for the web panel's token: ") + std::strerror(errno));
        done += static_cast<std::size_t>(got);
    }
}

std::string hex(const unsigned char *bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // High half first, so the byte 0x3A becomes "3a" and each byte gives exactly two digits.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

void write_private_file(const std::string &path, const std::string &content)
{
    // O_NOFOLLOW: a planted symbolic link must not redirect the token.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Also reached when the last path component is a symbolic link, since O_NOFOLLOW makes the
    // open fail.
    if (fd < 0)
        throw std::runtime_error("cannot write the web panel's token to " + path + ": " + std::strerror(errno));
    // The file may have existed with a wider mode.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        // A write may take only part of the content, so the next one starts after the bytes
        // already accepted. A return of 0 counts as failure, which keeps the loop from spinning.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // close may change errno, so the cause of the failure is kept before it.
    const int saved = errno;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write the web panel's token to " + path + ": " + std::strerror(saved));
}

std::string host_for_url(const std::string &address)
{
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's: "::1"
    // becomes "[::1]".
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool is_loopback(const std::string &address)
{
    // rfind with position 0 tests the start only, so the whole 127.x.x.x range counts as loopback.
    return address.rfind("127.", 0) == 0 || address == "::1";
}

} // namespace

std::string load_token_file(const std::string &path)
{
    struct stat info{};
    // Mode 0640 is refused for its group read bit; 0600 and 0400 pass. A failing stat is not
    // reported here, because opening the file below gives the error.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)))
        throw std::invalid_argument("the token file " + path + " may be readable and writable by its owner only "
                                    "(chmod 600 " + path + ")");
    std::ifstream in(path);
    std::string line;
    // An empty file fails in getline and is reported as unreadable; a last line without a newline
    // is still accepted.
    if (!in || !std::getline(in, line))
        throw std::invalid_argument("cannot read the token file " + path);
    const std::string token = trimmed(line);
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength)
        throw std::invalid_argument("the token file " + path + " must hold a token of 16 to 256 characters");
    // As unsigned char, bytes from 0x80 up compare as large values instead of negative ones. A
    // blank inside the token is refused too, since trimming removes only the outer ones.
    for (unsigned char c : token)
        if (c <= 0x20 || c >= 0x7F)
            throw std::invalid_argument("the token in " + path + " may hold printable ASCII characters only");
    return token;
}

std::string create_token_file(const std::string &directory, std::string *path)
{
    unsigned char bytes[kRandomBytes];
    fill_random(bytes, sizeof bytes);
    const std::string token = hex(bytes, sizeof bytes);
    // An empty directory means the current one. The path is made absolute so that the one handed
    // back still names the file after a change of working directory.
    const std::filesystem::path dir =
        directory.empty() ? std::filesystem::current_path() : utf8_path(directory);
    const std::string file = std::filesystem::absolute(dir / "http-token").string();
    write_private_file(file, token + "\n");
    // Reached only after the file is written, so *path is left untouched when writing throws.
    if (path)
        *path = file;
    return token;
}

bool tokens_equal(std::string_view a, std::string_view b)
{
    // Every byte of the longer text is visited whatever the contents.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths are recorded up front, because the missing bytes are read as 0 below: "ab"
    // and "ab" followed by a zero byte would otherwise compare equal.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differing bits accumulate and are never cleared: 'a' against 'c' leaves 2 whatever
        // follows.
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

bool bearer_matches(const char *authorization, std::string_view token)
{
    static constexpr std::string_view kScheme = "Bearer ";
    if (!authorization)
        return false;
    const std::string_view value(authorization);
    // The scheme must match exactly, capital B and one space. A second space would count as part
    // of the token and fail the comparison.
    if (value.size() < kScheme.size() || value.substr(0, kScheme.size()) != kScheme)
        return false;
    return tokens_equal(value.substr(kScheme.size()), token);
}

OriginPolicy origin_policy(const std::string &address, int port, const std::string &scheme)
{
    OriginPolicy policy;
    policy.scheme = scheme;
    const std::string suffix = ":" + std::to_string(port);
    const std::string start = scheme + "://";
    policy.allowed.push_back(start + host_for_url(address) + suffix);
    if (is_loopback(address)) {
        policy.allowed.push_back(start + "localhost" + suffix);
        policy.allowed.push_back(start + "127.0.0.1" + suffix);
        policy.allowed.push_back(start + "[::1]" + suffix);
    }
    policy.accept_own_host = address == "0.0.0.0" || address == "::";
    return policy;
}

bool origin_allowed(const OriginPolicy &policy, const char *origin, const char *host)
{
    if (!origin)
        return true;
    const std::string_view seen(origin);
    for (const std::string &own : policy.allowed)
        if (seen == own)
            return true;
    return policy.accept_own_host && host && seen == policy.scheme + "://" + std::string(host);
}

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change, independent of the locale.
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool numeric_address(const std::string &name)
{
    // Sized for the larger IPv6 form, so either parse fits; the bytes are discarded, as only the
    // success of the parse matters.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

} // namespace

HostPolicy host_policy(const std::string &address, int port, const std::vector<std::string> &names)
{
    // Address and names are lowered once here, so host_allowed need lower only the request's name.
    HostPolicy policy{lower(address), port, {}};
    for (const std::string &name : names)
        policy.names.push_back(lower(name));
    return policy;
}

bool host_allowed(const HostPolicy &policy, const char *host)
{
    if (!host)
        return false;
    const std::string_view text(host);
    std::string_view name = text, port;
    if (text.starts_with("[")) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        // "[::1]:8080" has its closing bracket at 4, giving the name "::1" and the port "8080".
        // Anything but a colon after the bracket is refused.
        name = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":"))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // "plc:8080" splits at the last colon. A name without a colon skips this branch and leaves
        // port empty.
        name = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const std::string expected_port = std::to_string(policy.port);
    // An empty port, also from a trailing colon as in "plc:", stands for 80. Otherwise the texts
    // must be equal, so "08080" does not match 8080.
    if (port.empty() ? policy.port != 80 : port != expected_port)
        return false;
    const std::string wanted = lower(name);
    // A Host such as ":8080" has a port but no name.
    if (wanted.empty())
        return false;
    if (wanted == policy.address || wanted == "localhost")
        return true;
    for (const std::string &allowed : policy.names)
        if (wanted == allowed)
            return true;
    const bool wildcard = policy.address == "0.0.0.0" || policy.address == "::";
    return wildcard && numeric_address(wanted);
}

} // namespace plc_host::web
