// SPDX-License-Identifier: Apache-2.0
// web_auth.cpp - the senders of the web panel's requests (web_auth.h):
// the role table, sign-in sessions, API tokens and the waits after wrong
// tries.
#include "host/web/web_auth.h"

#include "host/session/error.h"
#include "host/web/web_token.h"

#include <civetweb.h>
#include <sys/stat.h>

#include <algorithm>

namespace plc_host::web {
namespace {

using nlohmann::json;

// The users file is looked at no more than once in this span, however many requests arrive.
constexpr auto kReloadCheck = std::chrono::seconds(1);
// Wrong tries are counted together as long as no more than this lies between one and the next; a
// longer quiet starts the count again at zero.
constexpr auto kForgetStrikes = std::chrono::minutes(15);
constexpr std::string_view kBearer = "Bearer ";

// substr clamps the length, so a text shorter than the prefix compares unequal instead of failing.
// The comparison is case-sensitive.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string article(Role role) { return role == Role::Operator || role == Role::Engineer ? "an " : "a "; }

} // namespace

// A cookie and an API token of the same user give the same owner text; the address appears only
// when there is no name.
std::string owner_of(const Caller &caller, const std::string &address)
{
    if (caller.anonymous())
        return "web " + address;
    return "web " + caller.name + " (" + std::string(role_name(caller.role)) + ")";
}

// The tests go from the most specific to the general, and what matches none of them ends at
// Engineer. A new POST endpoint therefore needs the highest role here until it is listed above.
std::optional<Role> role_needed(std::string_view method, std::string_view path)
{
    // Open for any method, since a sender must reach these before being known.
    if (path == "/api/login" || path == "/api/logout" || path == "/api/me")
        return std::nullopt;
    if (method == "GET" || method == "HEAD")
        return path.starts_with("/api/") ? std::optional(Role::Viewer) : std::nullopt; // the page is open
    if (method != "POST")
        return std::nullopt; // answered 405 by the router
    // Watching is reading.
    if (path == "/api/watch" || path == "/api/unwatch")
        return Role::Viewer;
    if (path == "/api/force" || path == "/api/write" || path == "/api/release" || starts_with(path, "/api/alarms"))
        return Role::Operator;
    // The program commands and uploads, and whatever else changes state.
    return Role::Engineer;
}

// Three outcomes in order: an open endpoint passes, an anonymous sender gets 401 because signing
// in could help, and a known one whose role is too low gets 403. Anonymous reads satisfy only
// Viewer: an anonymous POST to /api/force is 401 even where reading is open.
std::optional<Refusal> check_role(const Caller &caller, std::optional<Role> needed, bool anonymous_reads)
{
    if (!needed)
        return std::nullopt;
    if (caller.anonymous()) {
        if (*needed == Role::Viewer && anonymous_reads)
            return std::nullopt;
        return Refusal{401,
                       "please sign in (or send 'Authorization: Bearer TOKEN'): this needs the role " +
                           std::string(role_name(*needed)),
                       "WWW-Authenticate: Bearer\r\n"};
    }
    if (role_covers(caller.role, *needed))
        return std::nullopt;
    return Refusal{403, "this needs the role " + std::string(role_name(*needed)) + "; " + caller.name + " is " +
                            article(caller.role) + std::string(role_name(caller.role)),
                   ""};
}

WebAuth::WebAuth(WebAuthOptions options) : options_(std::move(options))
{
    users_ = load_users(options_.users_file);
    struct stat info{};
    if (::stat(options_.users_file.c_str(), &info) == 0)
        mark_ = {static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
                 static_cast<long long>(info.st_size), static_cast<long long>(info.st_ino)};
    next_check_ = AuthClock::now() + kReloadCheck;
}

// The users file may change under a running host (plc-host user ...): it is
// read again when its time, size or inode moved; a file that has become bad
// keeps the users before, with a warning.
void WebAuth::reload_if_changed(AuthClock::time_point now)
{
    // Called with mutex_ held, from identify and sign_in, so a change takes effect with the first
    // of these calls after the check is due.
    if (now < next_check_)
        return;
    next_check_ = now + kReloadCheck;
    struct stat info{};
    // If stat fails the mark stays at -1 in all fields, so a file that vanishes also counts as a
    // change.
    FileMark mark;
    if (::stat(options_.users_file.c_str(), &info) == 0)
        mark = {static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
                static_cast<long long>(info.st_size), static_cast<long long>(info.st_ino)};
    if (mark == mark_)
        return;
    // Stored before the load, for two reasons: a refused file is reported once and not again at
    // each check, and a write that lands after the stat gives a different mark next time.
    mark_ = mark;
    try {
        users_ = load_users(options_.users_file);
    } catch (const HostError &e) {
        if (options_.warning)
            options_.warning(std::string("warning: the users file was changed and is now refused, the users "
                                         "before stay: ") + e.what());
        return;
    }
    // A removed user's sign-ins end with them.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const bool known = std::any_of(users_.begin(), users_.end(),
                                       [&](const User &u) { return u.name == it->second.user; });
        // erase returns the next iterator, so the loop must not advance on its own after it.
        it = known ? std::next(it) : sessions_.erase(it);
    }
}

// Needs mutex_ held. Only reads the strikes: a try made during the wait is counted as throttled
// but does not lengthen the wait.
std::optional<Refusal> WebAuth::must_wait(const std::string &address, AuthClock::time_point now)
{
    const auto it = strikes_.find(address);
    if (it == strikes_.end() || it->second.next_try <= now)
        return std::nullopt;
    ++throttled_;
    // Rounded up, so 1.2 s left is told as 2 and a client that obeys Retry-After does not come
    // back too early. As next_try is later than now, the figure is at least 1.
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.next_try - now).count();
    return Refusal{429, "too many wrong passwords or tokens from " + address + ": try again in " +
                            std::to_string(left) + " s",
                   "Retry-After: " + std::to_string(left) + "\r\n"};
}

void WebAuth::failed(const std::string &address, AuthClock::time_point now)
{
    // Only an address not yet in the book needs room; one already there is updated in place.
    if (strikes_.size() >= kMaxAddresses && !strikes_.count(address)) {
        // The book is full: the address quiet the longest goes.
        auto oldest = std::min_element(strikes_.begin(), strikes_.end(),
                                       [](const auto &a, const auto &b) { return a.second.last < b.second.last; });
        strikes_.erase(oldest);
    }
    Strikes &strikes = strikes_[address];
    // A new entry has a default time in last, but its count is zero anyway, so the test is
    // harmless for it.
    if (now - strikes.last > kForgetStrikes)
        strikes.failures = 0;
    strikes.last = now;
    ++strikes.failures;
    const int over = strikes.failures - kFreeFailures;
    // With two free failures, the third gives over = 1 and 1 s, the fourth 2 s, the eighth 32 s;
    // the ninth gives 64 s, cut to kMaxWait. The exponent stops at 6 so that the shift stays in
    // range however many failures add up.
    const std::chrono::seconds wait =
        over <= 0 ? std::chrono::seconds(0) : std::min(kMaxWait, std::chrono::seconds(1LL << std::min(over - 1, 6)));
    strikes.next_try = now + wait;
}

// Users' own tokens are tried before the token file's. The emptiness test keeps an unset token
// file from being compared at all.
std::optional<Caller> WebAuth::caller_of_token(std::string_view token)
{
    if (const User *user = user_of_token(users_, token))
        return Caller{user->name, user->role, false};
    if (!options_.legacy_token.empty() && tokens_equal(token, options_.legacy_token))
        return Caller{"token-file", Role::Engineer, false};
    return std::nullopt;
}

std::optional<Caller> WebAuth::caller_of_cookie(const char *cookie, AuthClock::time_point now)
{
    char value[128];
    // A result of zero or less covers a missing cookie, an empty one and one too long for the
    // buffer; all count as not signed in.
    if (!cookie || mg_get_cookie(cookie, kCookie, value, sizeof value) <= 0)
        return std::nullopt;
    // Sessions are keyed by the hash of the cookie, so the map never holds a value that could be
    // sent as a cookie.
    const auto it = sessions_.find(api_token_hash(value));
    if (it == sessions_.end())
        return std::nullopt;
    SignedIn &session = it->second;
    // Expiry is applied here, when the cookie is next presented; no timer removes old sessions.
    // The idle time restarts with each accepted request, the time since the sign-in does not.
    if (now - session.started >= options_.longest || now - session.last >= options_.idle) {
        sessions_.erase(it);
        return std::nullopt;
    }
    for (const User &user : users_)
        if (user.name == session.user) {
            session.last = now;
            return Caller{user.name, user.role, true}; // the role as the file says it now
        }
    sessions_.erase(it);
    return std::nullopt;
}

WebAuth::Identified WebAuth::identify(const char *authorization, const char *cookie, const std::string &address)
{
    const auto now = AuthClock::now();
    std::lock_guard lock(mutex_);
    reload_if_changed(now);
    // An Authorization header decides alone: if it is not a known Bearer token the request is
    // refused, and a valid cookie beside it is not considered. The wait is checked before the
    // token, so even a right token is held back until it ends.
    if (authorization) {
        const std::string_view header(authorization);
        if (auto refusal = must_wait(address, now))
            return {{}, std::move(refusal)};
        if (starts_with(header, kBearer))
            if (auto caller = caller_of_token(header.substr(kBearer.size()))) {
                strikes_.erase(address);
                return {*caller, std::nullopt};
            }
        ++bad_tokens_;
        failed(address, now);
        audit("web " + address, "token", "", "refused: not a known API token");
        return {{}, Refusal{401, "the API token is not known (make one with plc-host user token NAME)",
                            "WWW-Authenticate: Bearer\r\n"}};
    }
    // The cookie path neither checks nor adds strikes, so someone signed in keeps working while
    // wrong tries from the same address are made to wait. An unknown or expired cookie yields an
    // anonymous caller, not a refusal.
    if (auto caller = caller_of_cookie(cookie, now))
        return {*caller, std::nullopt};
    return {};
}

bool WebAuth::verify(const User *user, std::string_view password)
{
    if (user)
        return password_matches(*user, password);
    // As long as a real check, so that the time does not tell which names exist.
    static std::once_flag made;
    static std::string dummy;
    // Runs without mutex_, so two first calls may meet here; call_once lets one make the hash
    // while the other waits.
    std::call_once(made, [] { dummy = hash_password("not a password of anyone"); });
    password_matches(User{"", Role::Viewer, dummy, ""}, password);
    return false;
}

WebAuth::SignIn WebAuth::sign_in(std::string_view body, const std::string &address)
{
    // With exceptions off, bad JSON gives a discarded value, which is not an object and gets the
    // same 400 as a wrong shape. Extra members are refused too, by the size test.
    const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("user") || !parsed.contains("password") ||
        !parsed["user"].is_string() || !parsed["password"].is_string() || parsed.size() != 2)
        return {Refusal{400, "the body must be {\"user\": NAME, \"password\": PASSWORD}", ""}, {}, ""};
    const std::string name = parsed["user"].get<std::string>();
    const std::string password = parsed["password"].get<std::string>();
    // A copy, because users_ may be reloaded by another request while the password is checked
    // without the lock.
    std::optional<User> user;
    {
        std::lock_guard lock(mutex_);
        const auto now = AuthClock::now();
        reload_if_changed(now);
        if (auto refusal = must_wait(address, now))
            return {std::move(refusal), {}, ""};
        for (const User &u : users_)
            if (u.name == name)
                user = u;
    }
    // Each check takes 64 MiB for a while: only a few at once, none under the lock.
    if (verifying_.fetch_add(1) >= kVerifiersAtOnce) {
        verifying_.fetch_sub(1);
        return {Refusal{503, "the panel is busy checking other sign-ins: try again", "Retry-After: 1\r\n"}, {}, ""};
    }
    const bool good = verify(user ? &*user : nullptr, password);
    verifying_.fetch_sub(1);
    std::lock_guard lock(mutex_);
    // Read again, since the password check took time and the wait and session times must start
    // from its end.
    const auto now = AuthClock::now();
    if (!good) {
        ++sign_in_failures_;
        failed(address, now);
        // The name is the sender's own text, so at most 64 bytes of it go into the audit line.
        audit("web " + address, "sign-in", name.substr(0, 64), "refused: wrong user name or password");
        return {Refusal{401, "wrong user name or password", ""}, {}, ""};
    }
    strikes_.erase(address);
    if (sessions_.size() >= kMaxSessions) {
        // Full: the sign-in idle the longest ends.
        auto idlest = std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const auto &a, const auto &b) { return a.second.last < b.second.last; });
        sessions_.erase(idlest);
    }
    const std::string cookie = new_api_token();
    // The server keeps the hash; the plain value leaves only in the Set-Cookie line.
    sessions_[api_token_hash(cookie)] = SignedIn{user->name, now, now};
    const Caller caller{user->name, user->role, true};
    audit(owner_of(caller, address), "sign-in", user->name, "signed in from " + address);
    return {std::nullopt, caller, cookie_line(cookie, false)};
}

std::string WebAuth::sign_out(const char *cookie, const std::string &address)
{
    char value[128];
    if (cookie && mg_get_cookie(cookie, kCookie, value, sizeof value) > 0) {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(api_token_hash(value));
        if (it != sessions_.end()) {
            // Written before the erase, which would invalidate the iterator it reads from.
            audit("web " + it->second.user, "sign-out", it->second.user, "signed out from " + address);
            sessions_.erase(it);
        }
    }
    // Returned whether or not a session was found, so the browser drops a stale cookie as well.
    return cookie_line("", true);
}

std::string WebAuth::cookie_line(const std::string &value, bool clear) const
{
    // Clearing uses the same name and path as setting, as a browser replaces a cookie only when
    // these match; Max-Age=0 then expires it. HttpOnly keeps page scripts from reading the value,
    // and SameSite=Strict keeps it off requests coming from other sites.
    return std::string("Set-Cookie: ") + kCookie + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
           (options_.secure_cookie ? "; Secure" : "") + (clear ? "; Max-Age=0" : "") + "\r\n";
}

void WebAuth::audit(const std::string &owner, const std::string &action, const std::string &name,
                    const std::string &value)
{
    // Every caller holds mutex_ here, so the callback must not call back into a method that locks
    // it, such as figures or user_count.
    if (options_.audit)
        options_.audit(owner, action, name, value);
}

std::size_t WebAuth::user_count()
{
    std::lock_guard lock(mutex_);
    return users_.size();
}

json WebAuth::figures()
{
    std::lock_guard lock(mutex_);
    const auto now = AuthClock::now();
    std::size_t live = 0;
    // Counted by the same limits as caller_of_cookie, because expired sessions can still be in the
    // map.
    for (const auto &[key, session] : sessions_)
        live += now - session.started < options_.longest && now - session.last < options_.idle;
    return {{"sign_in_failures", sign_in_failures_}, {"bad_tokens", bad_tokens_}, {"throttled", throttled_},
            {"sessions", live}};
}

} // namespace plc_host::web
