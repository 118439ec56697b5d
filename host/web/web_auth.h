// SPDX-License-Identifier: Apache-2.0
// web_auth.h - who sends a request to the web panel, and whether they may.
//
// A request names its sender by one of:
//   - the session cookie of a sign-in (POST /api/login), ended by sign-out
//     (POST /api/logout), after kLongest since the sign-in and after kIdle
//     without a request;
//   - "Authorization: Bearer TOKEN": a user's API token (plc-host user
//     token NAME), or the token file of earlier versions, which counts as
//     an engineer's;
//   - nothing: anonymous, who may read unless --http-anonymous none.
// The role a request needs is one table (role_needed) and the check is one
// function (check_role): 401 when the sender is not known, 403 naming the
// role needed when they are. Wrong passwords and tokens count against the
// sender's address: from the third on, that address must wait a growing
// time (1 s, 2 s, 4 s ... at most kMaxWait) before its next try, answered
// 429 with Retry-After meanwhile; no request thread waits, and no other
// address is held back, so guesses from one place never lock the real
// user out from another.
#pragma once

#include "host/frontend/users.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::web {

using AuthClock = std::chrono::steady_clock;

// The sender of a request: a user (name and role), or anonymous (no name).
struct Caller {
    std::string name;
    Role role = Role::Viewer;
    bool signed_in = false;  // by the session cookie (not a token)
    bool anonymous() const { return name.empty(); }
};

// The owner forces and audit lines show: "web alice (operator)", or
// "web ADDRESS" for an anonymous watcher.
std::string owner_of(const Caller &caller, const std::string &address);

// A refused request: its status, the message and extra headers.
struct Refusal {
    int status = 401;
    std::string message;
    std::string headers;
};

// The role a request needs; nullopt: open to anyone (the page, its
// scripts, sign-in and sign-out, /api/me).
std::optional<Role> role_needed(std::string_view method, std::string_view path);

// The one role check of a request: nullopt when the caller may.
// anonymous_reads: whether anonymous callers count as viewers.
std::optional<Refusal> check_role(const Caller &caller, std::optional<Role> needed, bool anonymous_reads);

struct WebAuthOptions {
    std::string users_file;       // absolute
    std::string legacy_token;     // the token file's token; empty: none
    bool anonymous_reads = true;
    bool secure_cookie = false;   // served over HTTPS
    std::chrono::seconds idle{1800};
    std::chrono::seconds longest{8 * 3600};
    // An audit line: owner, action, name, value.
    std::function<void(const std::string &, const std::string &, const std::string &, const std::string &)> audit;
    std::function<void(const std::string &)> warning;
};

class WebAuth {
public:
    static constexpr std::size_t kMaxSessions = 256;
    static constexpr std::size_t kMaxAddresses = 4096;
    static constexpr std::chrono::seconds kMaxWait{60};
    static constexpr int kFreeFailures = 2;    // wrong tries before the waits begin
    static constexpr int kVerifiersAtOnce = 2; // password checks at once (each 64 MiB)
    static constexpr const char *kCookie = "plc_session";

    // Reads the users file: throws HostError BadInput as load_users does.
    explicit WebAuth(WebAuthOptions options);

    struct Identified {
        Caller caller;
        std::optional<Refusal> refusal; // a wrong token, or an address that must wait
    };
    // From the request's Authorization and Cookie headers (either may be null).
    Identified identify(const char *authorization, const char *cookie, const std::string &address);

    struct SignIn {
        std::optional<Refusal> refusal;
        Caller caller;
        std::string set_cookie;  // the header line, "Set-Cookie: ...\r\n"
    };
    // The body of POST /api/login: {"user": U, "password": P}.
    SignIn sign_in(std::string_view body, const std::string &address);
    // Ends the cookie's sign-in; the header line that clears the cookie.
    std::string sign_out(const char *cookie, const std::string &address);

    // The token of earlier versions' token file, an engineer's ("token-file").
    void set_legacy_token(std::string token)
    {
        std::lock_guard lock(mutex_);
        options_.legacy_token = std::move(token);
    }
    bool anonymous_reads() const { return options_.anonymous_reads; }
    std::size_t user_count();
    // "sign_in_failures", "bad_tokens", "throttled", "sessions".
    nlohmann::json figures();

private:
    struct SignedIn {
        std::string user;
        AuthClock::time_point started, last;
    };
    struct Strikes {
        int failures = 0;
        AuthClock::time_point next_try, last;
    };

    void reload_if_changed(AuthClock::time_point now);
    std::optional<Refusal> must_wait(const std::string &address, AuthClock::time_point now);
    void failed(const std::string &address, AuthClock::time_point now);
    std::optional<Caller> caller_of_token(std::string_view token);
    std::optional<Caller> caller_of_cookie(const char *cookie, AuthClock::time_point now);
    std::string cookie_line(const std::string &value, bool clear) const;
    bool verify(const User *user, std::string_view password);
    void audit(const std::string &owner, const std::string &action, const std::string &name,
               const std::string &value);

    WebAuthOptions options_;
    std::mutex mutex_;
    std::vector<User> users_;
    struct FileMark {
        long long mtime_ns = -1, size = -1, inode = -1;
        bool operator==(const FileMark &) const = default;
    } mark_;
    AuthClock::time_point next_check_;
    std::map<std::string, SignedIn> sessions_;   // by the cookie's hash
    std::map<std::string, Strikes> strikes_;     // by address
    std::atomic<int> verifying_{0};
    uint64_t sign_in_failures_ = 0, bad_tokens_ = 0, throttled_ = 0;
};

} // namespace plc_host::web
