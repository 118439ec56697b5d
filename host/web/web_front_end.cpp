// SPDX-License-Identifier: Apache-2.0
// web_front_end.cpp - plc-host's --http options and the panel's place in a
// run: bound before the session starts, serving while it runs, stopped
// before it stops.
#include "host/os/utf8_path.h"
#include "host/web/web_front_end.h"

#include "host/frontend/front_end_kind.h"
#include "host/frontend/users.h"
#include "host/web/web_panel.h"

#include <filesystem>
#include <stdexcept>

namespace plc_host::web {
namespace {

// Turns command-line options into a web panel that runs as one of the host's front ends.
// front_end_kind hands out a WebKind, whose options_ CLI11 fills during parsing and make reads
// afterwards. make_web_front_end refuses options that do not fit together, returns nullptr when no
// address was given, and otherwise builds a WebFrontEnd around a WebPanel. Building the panel
// already binds its port, so a busy address shows before start, which begins the serving.
class WebFrontEnd : public FrontEnd {
public:
    // The options are moved into the panel, but context is kept by reference and must outlive this
    // object.
    WebFrontEnd(HostContext &context, WebPanelOptions options)
        : context_(context), panel_(context.session, std::move(options))
    {
    }

    void start() override
    {
        try {
            panel_.start();
        } catch (const std::exception &e) {
            // The program already runs: the run goes on without the panel.
            context_.console.error(std::string(e.what()) + "; the web panel is off");
            // start may have failed halfway, with the port bound and the hub or clock thread
            // missing. stop copes with that: it joins the thread only if joinable and stops the
            // hub and CivetWeb only where they exist.
            panel_.stop();
        }
    }
    void stop() override { panel_.stop(); }

private:
    HostContext &context_;
    WebPanel panel_;
};

// A host name as DNS has them: letters, digits, '-' and '.', at most 253.
std::string checked_host_name(const std::string &name)
{
    // An empty name fails, 253 characters pass and 254 do not. "plc-1.local" is taken;
    // "plc-1.local:8080" is refused for its ':', so a name is given without a port.
    bool good = !name.empty() && name.size() <= 253;
    for (char c : name)
        good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.');
    if (!good)
        throw std::invalid_argument("--http-allow-host expects a host name (letters, digits, '-' and '.'), not '" +
                                    name + "'");
    return name;
}

} // namespace

void register_web_options(CLI::App &app, WebOptions &options)
{
    app.add_option("--http", options.http,
                   "serve the web panel and its API on [ADDR:]PORT (address default 127.0.0.1)");
    app.add_option("--https", options.https,
                   "serve the web panel over HTTPS on [ADDR:]PORT (with --tls-cert and --tls-key); with --http "
                   "too, plain HTTP only sends browsers here");
    app.add_option("--tls-cert", options.tls_cert, "the HTTPS certificate (PEM, intermediates after it)");
    app.add_option("--tls-key", options.tls_key, "the HTTPS certificate's private key (PEM)");
    app.add_option("--http-token-file", options.token_file,
                   "the token that changes through the web panel need (default: a random one, written to "
                   "http-token in the retain directory)");
    // expected(1) gives each occurrence exactly one value and TakeAll keeps them all: two
    // occurrences, "a" and "b", fill allow_hosts with both.
    app.add_option("--http-allow-host", options.allow_hosts,
                   "a name the web panel also answers to in the Host header, besides its address and "
                   "localhost (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--http-users", options.users_file,
                   "the users of the web panel (default: http-users in the retain directory; edit with "
                   "'plc-host user ...')");
    app.add_option("--http-anonymous", options.anonymous,
                   "what the web panel lets callers who did not sign in do: read (default) or none")
        ->check(CLI::IsMember({"read", "none"}));
    // The empty group hides these two options from the help text. The ranges are in seconds: up to
    // a day idle, up to seven days in total.
    app.add_option("--http-session-idle", options.session_idle_s)->group("")->check(CLI::Range(1LL, 86400LL));
    app.add_option("--http-session-limit", options.session_longest_s)->group("")->check(CLI::Range(1LL, 604800LL));
}

// Call it after parsing and before the working directory changes, since relative paths are
// resolved here.
std::unique_ptr<FrontEnd> make_web_front_end(const WebOptions &options, HostContext &context)
{
    if (options.https.empty() && (!options.tls_cert.empty() || !options.tls_key.empty()))
        throw HostError(ErrorKind::BadInput, "--tls-cert and --tls-key need --https");
    if (!options.https.empty() && (options.tls_cert.empty() || options.tls_key.empty()))
        throw HostError(ErrorKind::BadInput, "--https needs --tls-cert FILE and --tls-key FILE");
    // Without an address the other options would silently do nothing, so a token file, host name
    // or users file given alone is an error. Certificate options alone were refused above.
    if (options.http.empty() && options.https.empty()) {
        if (!options.token_file.empty())
            throw HostError(ErrorKind::BadInput, "--http-token-file needs --http");
        if (!options.allow_hosts.empty())
            throw HostError(ErrorKind::BadInput, "--http-allow-host needs --http");
        if (!options.users_file.empty())
            throw HostError(ErrorKind::BadInput, "--http-users needs --http");
        return nullptr;
    }
    WebPanelOptions panel;
    Console &console = context.console;
    // The callbacks hold a reference to the console and are stored in the panel, so the console
    // must live as long as the panel does.
    panel.notice = [&console](const std::string &text) { console.info(text); };
    panel.warning = [&console](const std::string &text) { console.error(text); };
    try {
        if (options.https.empty()) {
            panel.listen = parse_http_address(options.http);
        } else {
            panel.listen = parse_http_address(options.https);
            panel.tls = TlsFiles{std::filesystem::absolute(options.tls_cert).string(),
                                 std::filesystem::absolute(options.tls_key).string()};
            // With both options the panel itself is served on the HTTPS address, and the plain one
            // becomes only the source of redirects.
            if (!options.http.empty())
                panel.redirect_from = parse_http_address(options.http);
        }
        // May still be relative: the WebPanel constructor makes it absolute.
        panel.token_file = options.token_file;
        // Read now, before the session makes the retain directory the
        // working directory.
        panel.users_file = std::filesystem::absolute(
            options.users_file.empty()
                ? utf8_path(context.session.retain_dir()) / kUsersFileName
                : utf8_path(options.users_file)).lexically_normal().string();
        // The option's check lets only "read" and "none" through, so anything but "read" here
        // means "none".
        panel.anonymous_reads = options.anonymous == "read";
        panel.session_idle = std::chrono::seconds(options.session_idle_s);
        panel.session_longest = std::chrono::seconds(options.session_longest_s);
        panel.program = context.program;
        for (const std::string &name : options.allow_hosts)
            panel.allow_hosts.push_back(checked_host_name(name));
        return std::make_unique<WebFrontEnd>(context, std::move(panel));
    } catch (const std::invalid_argument &e) {
        // Covers the address parsers, checked_host_name and the panel's constructor, which reports
        // unusable TLS files the same way. The user sees each as bad input with its own text.
        throw HostError(ErrorKind::BadInput, e.what());
    }
}

namespace {

// CLI11 keeps references to the members of options_, so this object must stay in place until
// parsing is done.
class WebKind final : public FrontEndKind {
public:
    void register_options(CLI::App &app) override { register_web_options(app, options_); }
    std::unique_ptr<FrontEnd> make(HostContext &context) override { return make_web_front_end(options_, context); }

private:
    WebOptions options_;
};

} // namespace

std::unique_ptr<FrontEndKind> front_end_kind() { return std::make_unique<WebKind>(); }

} // namespace plc_host::web
