// SPDX-License-Identifier: Apache-2.0
// web_panel.cpp - the HTTP side of the web panel, over CivetWeb.
//
// Each request runs on one of CivetWeb's worker threads and goes through
// the same steps: the connection's own bound (503 beyond kPerAddress
// connections from its address), the Host it names (421), the number of
// header lines (431), route by path and method (404, 405; HEAD is GET
// without the body), then for a state-changing request the origin (403),
// the token (401) and the body size and time (413, cut off), and only then
// the API. No answer carries Access-Control-* headers: other sites' pages
// get nothing a browser would let them read. The bounds a client meets:
//   - kWorkers connections are served at once (one worker thread each);
//     the book of connections (web_connections.h) keeps kReserve of them
//     free for short requests by cutting the connection that has been
//     sending its request head or body the longest, and answers 503 to a
//     request beyond kPerAddress at once from one client address;
//   - the request head within kRequestTimeout of the connection's start,
//     at most kMaxHeaderBytes and at most 63 header lines (CivetWeb keeps
//     64 and drops what follows, so 64 are taken as too many: 431);
//   - a body at most kMaxBodyBytes, complete within kBodyTime (a clock
//     thread cuts one that keeps trickling);
//   - kRequestTimeout for every read and write;
//   - at most PushHub::kMaxClients push streams, each with a bounded queue,
//     kSendBufferBytes of send buffer, and closed when its client has not
//     taken data for kStallTime (see ReadingCheck).
#include "host/web/web_panel.h"

#include "host/web/web_alarms.h"
#include "host/web/web_api.h"
#include "host/web/web_assets.h"
#include "host/web/web_auth.h"
#include "host/web/web_connections.h"
#include "host/web/web_program.h"
#include "host/web/web_push.h"
#include "host/web/web_tls.h"
#include "host/web/web_token.h"
#include "host/session/status_text.h"

#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/tcp.h> // tcp_info with the window fields
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plc_host::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 64;
constexpr int kReserve = 8;
constexpr int kPerAddress = 8;
constexpr int kQueuedConnections = 32;
constexpr int kMaxHeaderBytes = 8192;
// CivetWeb's head buffer: larger than the bound, so that a head over it is
// still read and answered 431 here (CivetWeb's own answer to a head past
// its buffer is 400 "Malformed message", as for any broken head).
constexpr int kHeadBuffer = 32768;
constexpr int kMaxHeaderLines = 64;       // CivetWeb's own count (MG_MAX_HEADERS)
constexpr long long kMaxBodyBytes = 4096;
constexpr int kRequestTimeoutMs = 5000;
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr auto kBodyCheck = std::chrono::milliseconds(250);
constexpr auto kStallTime = std::chrono::seconds(10);
constexpr int kSendBufferBytes = 32 * 1024;
constexpr auto kValuesInterval = std::chrono::milliseconds(100);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr auto kStreamCheck = std::chrono::milliseconds(1000);

// Headers every answer carries: nothing is cached, nothing is sniffed, and
// the page may load only its own scripts and styles (the chart library sets
// style attributes on the elements it makes, hence inline styles).
constexpr const char *kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";
constexpr const char *kPagePolicy =
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "frame-ancestors 'none'; form-action 'self'; base-uri 'none'\r\n";

// Over HTTPS browsers are told to come back only so (a year).
const char *transport_headers(mg_connection *conn)
{
    const mg_request_info *request = mg_get_request_info(conn);
    return request && request->is_ssl ? "Strict-Transport-Security: max-age=31536000\r\n" : "";
}

bool is_head(mg_connection *conn)
{
    const mg_request_info *request = mg_get_request_info(conn);
    return request && request->request_method && std::strcmp(request->request_method, "HEAD") == 0;
}

// A HEAD request gets the same status and headers as its GET, no body.
void send_response(mg_connection *conn, int status, std::string_view type, const void *body, std::size_t size,
                   const std::string &extra_headers = "")
{
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n%s%s%s\r\n", status,
              mg_get_response_code_text(conn, status), static_cast<int>(type.size()), type.data(), size,
              kCommonHeaders, transport_headers(conn), extra_headers.c_str());
    if (size > 0 && !is_head(conn))
        mg_write(conn, body, size);
}

int send_json(mg_connection *conn, const ApiResponse &response, const std::string &extra_headers = "")
{
    send_response(conn, response.status, "application/json", response.body.data(), response.body.size(),
                  extra_headers);
    return response.status;
}

bool write_text(mg_connection *conn, std::string_view text)
{
    return mg_write(conn, text.data(), text.size()) == static_cast<int>(text.size());
}

// CivetWeb does not show its sockets, so the listening ones are found among
// the process's descriptors by their port. The connections they accept
// inherit their send buffer size; stop() wakes CivetWeb's accepting thread
// through them.
std::vector<int> listening_sockets(int port)
{
    std::vector<int> found;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return found;
    while (const dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening)
            continue;
        const int bound = address.ss_family == AF_INET
                              ? ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port)
                              : address.ss_family == AF_INET6
                                    ? ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port)
                                    : -1;
        if (bound == port)
            found.push_back(fd);
    }
    closedir(fds);
    return found;
}

void limit_send_buffers(const std::vector<int> &sockets)
{
    for (const int fd : sockets)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
}

// Whether the client of a push stream still takes what it is sent. TCP
// tells the sender only what the client's system acknowledged, not what
// its program read; but the right edge of the window the client
// advertises (acknowledged bytes plus window) moves on only as its
// program reads. A stream whose data keeps being acknowledged, or waits
// to be sent, while that edge stands still for kStallTime is stalled.
// The client's system keeps advertising its full window until its buffer
// is about half full, so a client with a large receive buffer is found
// out only once that much of the stream lies unread in it.
class ReadingCheck {
public:
    explicit ReadingCheck(int fd) : fd_(fd) { sample(Clock::now()); }

    bool stalled(Clock::time_point now) { return !sample(now) && waiting_ && now - mark_ >= kStallTime; }

private:
    // False when the socket cannot be asked (never stalled then).
    bool sample(Clock::time_point now)
    {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (fd_ < 0 || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
            return true;
        const uint64_t edge = info.tcpi_bytes_acked + info.tcpi_snd_wnd;
        if (!started_ || edge > edge_) {
            started_ = true;
            edge_ = edge;
            acked_ = info.tcpi_bytes_acked;
            mark_ = now;
            waiting_ = false;
            return true;
        }
        waiting_ = waiting_ || info.tcpi_bytes_acked > acked_ || info.tcpi_notsent_bytes > 0 || info.tcpi_unacked > 0;
        return false;
    }

    int fd_;
    bool started_ = false, waiting_ = false;
    uint64_t edge_ = 0, acked_ = 0;
    Clock::time_point mark_;
};

// The mark of a connection whose request reached the handler.
char kArrived;

uint16_t client_port(const mg_request_info &request) { return static_cast<uint16_t>(request.remote_port); }

// The size of the request head as sent, near enough: the request line and
// every header line with its separators.
std::size_t head_size(const mg_request_info &request)
{
    const auto length = [](const char *text) { return text ? std::strlen(text) : 0; };
    std::size_t size = length(request.request_method) + length(request.request_uri) + length(request.query_string) +
                       length(request.http_version) + 16;
    for (int i = 0; i < request.num_headers; ++i)
        size += length(request.http_headers[i].name) + length(request.http_headers[i].value) + 4;
    return size;
}

// Bytes outside the characters a URL may carry as they are, as %XX; a '%'
// too unless the text is still encoded (a query string).
std::string url_encoded(std::string_view text, bool encoded)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = std::isalnum(byte) || std::strchr("-._~/!$&'()*+,;=:@?", c) || (encoded && c == '%');
        if (plain && byte != 0) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// More than one Host header: which one names the panel is not clear.
bool several_hosts(const mg_request_info &request)
{
    int hosts = 0;
    for (int i = 0; i < request.num_headers; ++i)
        hosts += request.http_headers[i].name && strcasecmp(request.http_headers[i].name, "Host") == 0;
    return hosts > 1;
}

} // namespace

struct WebPanel::Impl {
    Impl(Session &session, WebPanelOptions options)
        : session(session), options(std::move(options)), api(session),
          book(ConnectionLimits{kWorkers, kReserve, kPerAddress})
    {
    }

    int handle(mg_connection *conn);
    int route(mg_connection *conn, const mg_request_info &request, std::string_view method, std::string_view path,
              const Caller &caller);
    int handle_get(mg_connection *conn, const mg_request_info &request, std::string_view path);
    int handle_post(mg_connection *conn, const mg_request_info &request, std::string_view path,
                    const Caller &caller);
    int handle_sign_in(mg_connection *conn, const mg_request_info &request, std::string_view path,
                       const Caller &caller);
    int send_refusal(mg_connection *conn, const Refusal &refusal)
    {
        return send_error(conn, refusal.status, refusal.message, refusal.headers);
    }
    int serve_events(mg_connection *conn, const mg_request_info &request);
    std::optional<std::string> read_body(mg_connection *conn, long long declared_length);
    int send_error(mg_connection *conn, int status, const std::string &message, const std::string &extra = "")
    {
        return send_json(conn, api_error(status, message, run_identity(session)), extra);
    }
    int serve_history(mg_connection *conn, const mg_request_info &request);
    int redirect_to_https(mg_connection *conn, const mg_request_info &request);
    int handle_program(mg_connection *conn, const mg_request_info &request, std::string_view method,
                       std::string_view path, const Caller &caller);
    void listen();
    void make_auth();
    void start();

    Session &session;
    WebPanelOptions options;
    WebApi api;
    ConnectionBook book;
    std::string token;               // the token file's (or the one made at start)
    std::unique_ptr<WebAuth> auth;   // made with the listener, before start
    OriginPolicy origins;
    HostPolicy hosts;
    HostPolicy redirect_hosts;  // the plain HTTP listener's, with --http and --https
    int redirect_port = 0;
    std::unique_ptr<PushHub> hub;
    ProgramListening program_events; // to the hub, while it serves
    mg_context *context = nullptr;
    int port = 0;
    std::vector<int> listeners; // CivetWeb's listening sockets (it owns them)
    std::atomic<bool> serving{false}; // set once token and hub exist
    std::atomic<int> history_streams{0};
    std::mutex stop_mutex;
    // Cuts bodies that take longer than kBodyTime (a worker waits for a
    // body as long as bytes keep coming).
    std::thread body_clock;
    std::mutex body_clock_mutex;
    std::condition_variable body_clock_wake;
    bool body_clock_stop = false;
};

int WebPanel::Impl::handle(mg_connection *conn)
{
    const mg_request_info &request = *mg_get_request_info(conn);
    mg_set_user_connection_data(conn, &kArrived);
    const bool within_bound = book.request_arrived(request.remote_addr, client_port(request));
    if (!serving.load(std::memory_order_acquire))
        return send_error(conn, 503, "plc-host is starting or stopping");
    if (!within_bound)
        return send_error(conn, 503, std::string("too many requests from ") + request.remote_addr +
                                         " (at most " + std::to_string(kPerAddress) + " at once)");
    if (several_hosts(request))
        return send_error(conn, 400, "a request may carry one Host header only");
    if (options.tls && !request.is_ssl)
        return redirect_to_https(conn, request);
    if (!host_allowed(hosts, mg_get_header(conn, "Host")))
        return send_error(conn, 421, "this panel answers only to its own address, localhost or a name given "
                                     "with --http-allow-host");
    if (request.num_headers >= kMaxHeaderLines)
        return send_error(conn, 431, "a request may carry at most " + std::to_string(kMaxHeaderLines - 1) +
                                         " header lines");
    if (head_size(request) > static_cast<std::size_t>(kMaxHeaderBytes))
        return send_error(conn, 431, "the request head may be at most " + std::to_string(kMaxHeaderBytes) +
                                         " bytes");
    const std::string_view method = request.request_method ? request.request_method : "";
    const std::string_view path = request.local_uri ? request.local_uri : "";
    if (method == "POST" && !origin_allowed(origins, mg_get_header(conn, "Origin"), mg_get_header(conn, "Host")))
        return send_error(conn, 403, "requests from another origin may not change the program");
    // Who sends it, and whether they may: the one role check of a request.
    const WebAuth::Identified who =
        auth->identify(mg_get_header(conn, "Authorization"), mg_get_header(conn, "Cookie"), request.remote_addr);
    if (who.refusal)
        return send_refusal(conn, *who.refusal);
    if (const auto refusal = check_role(who.caller, role_needed(method, path), auth->anonymous_reads()))
        return send_refusal(conn, *refusal);
    if (path == "/api/login" || path == "/api/logout" || path == "/api/me")
        return handle_sign_in(conn, request, path, who.caller);
    if (options.program && is_program_path(path))
        return handle_program(conn, request, method, path, who.caller);
    return route(conn, request, method, path, who.caller);
}

// With --http and --https the plain listener only sends browsers to the
// same name on the HTTPS port; the name is one the Host check took.
int WebPanel::Impl::redirect_to_https(mg_connection *conn, const mg_request_info &request)
{
    const char *host = mg_get_header(conn, "Host");
    if (!host_allowed(redirect_hosts, host))
        return send_error(conn, 421, "this panel answers only to its own address, localhost or a name given "
                                     "with --http-allow-host");
    const std::string_view text(host);
    const std::size_t colon = text.starts_with("[") ? text.find("]:") + 1 : text.rfind(':');
    const std::string name(colon == std::string_view::npos || colon == 0 ? text : text.substr(0, colon));
    // The path comes decoded: encoded again, nothing of it can end the header.
    std::string location = "https://" + name + ":" + std::to_string(port) +
                           url_encoded(request.local_uri ? request.local_uri : "/", false);
    if (request.query_string && *request.query_string)
        location += "?" + url_encoded(request.query_string, true);
    return send_json(conn, api_error(308, "this panel is served over HTTPS: " + location, run_identity(session)),
                     "Location: " + location + "\r\n");
}

// Sign-in, sign-out and who the page's sender is.
int WebPanel::Impl::handle_sign_in(mg_connection *conn, const mg_request_info &request, std::string_view path,
                                   const Caller &caller)
{
    const std::string_view method = request.request_method ? request.request_method : "";
    if (path == "/api/me") {
        if (method != "GET" && method != "HEAD")
            return send_error(conn, 405, "use GET for /api/me", "Allow: GET, HEAD\r\n");
        const nlohmann::json none(nullptr);
        return send_json(conn, api_reply({{"user", caller.anonymous() ? none : nlohmann::json(caller.name)},
                                          {"role", caller.anonymous() ? none : nlohmann::json(role_name(caller.role))},
                                          {"signed_in", caller.signed_in},
                                          {"anonymous_reads", auth->anonymous_reads()},
                                          {"users", auth->user_count()}},
                                         run_identity(session)));
    }
    if (method != "POST")
        return send_error(conn, 405, "use POST for " + std::string(path), "Allow: POST\r\n");
    book.set_phase(request.remote_addr, client_port(request), Phase::Body);
    const auto body = read_body(conn, request.content_length);
    book.set_phase(request.remote_addr, client_port(request), Phase::Answer);
    if (!body)
        return send_error(conn, 413, "the body may be at most " + std::to_string(kMaxBodyBytes) + " bytes");
    if (path == "/api/logout")
        return send_json(conn, api_reply({{"signed_out", true}}, run_identity(session)),
                         auth->sign_out(mg_get_header(conn, "Cookie"), request.remote_addr));
    const WebAuth::SignIn signed_in = auth->sign_in(*body, request.remote_addr);
    if (signed_in.refusal)
        return send_refusal(conn, *signed_in.refusal);
    return send_json(conn, api_reply({{"user", signed_in.caller.name}, {"role", role_name(signed_in.caller.role)}},
                                     run_identity(session)),
                     signed_in.set_cookie);
}

int WebPanel::Impl::route(mg_connection *conn, const mg_request_info &request, std::string_view method,
                          std::string_view path, const Caller &caller)
{
    const EndpointKind kind = endpoint_kind(path);
    if (kind == EndpointKind::Post) {
        if (method != "POST")
            return send_error(conn, 405, "use POST for " + std::string(path), "Allow: POST\r\n");
        return handle_post(conn, request, path, caller);
    }
    if (kind == EndpointKind::None && !find_asset(path))
        return send_error(conn, 404, "no such resource");
    if (method != "GET" && method != "HEAD")
        return send_error(conn, 405, "use GET for " + std::string(path), "Allow: GET, HEAD\r\n");
    return handle_get(conn, request, path);
}

int WebPanel::Impl::handle_get(mg_connection *conn, const mg_request_info &request, std::string_view path)
{
    if (path == "/api/events")
        return serve_events(conn, request);
    if (path == "/api/history" && !is_head(conn))
        return serve_history(conn, request);
    if (path == "/api/history.csv") {
        std::string csv;
        ApiResponse refused;
        if (!history_csv(session, parse_query(request.query_string ? request.query_string : ""), csv, refused))
            return send_json(conn, refused);
        send_response(conn, 200, "text/csv; charset=utf-8", csv.data(), csv.size(),
                      "Content-Disposition: attachment; filename=\"history.csv\"\r\n");
        return 200;
    }
    if (endpoint_kind(path) == EndpointKind::Get)
        return send_json(conn, api.get(path, request.query_string ? request.query_string : ""));
    const Asset *asset = find_asset(path);
    send_response(conn, 200, asset->content_type, asset->data, asset->size,
                  asset->content_type.starts_with("text/html") ? kPagePolicy : "");
    return 200;
}

// Origin and role were checked in handle().
int WebPanel::Impl::handle_post(mg_connection *conn, const mg_request_info &request, std::string_view path,
                                const Caller &caller)
{
    book.set_phase(request.remote_addr, client_port(request), Phase::Body);
    const auto body = read_body(conn, request.content_length);
    book.set_phase(request.remote_addr, client_port(request), Phase::Answer);
    if (!body)
        return send_error(conn, 413, "the body may be at most " + std::to_string(kMaxBodyBytes) +
                                         " bytes, sent within " + std::to_string(kBodyTime.count()) + " s");
    return send_json(conn, api.post(path, *body, request.remote_addr, owner_of(caller, request.remote_addr)));
}

// The program endpoints (web_program.cpp), after the same origin and role
// checks as every other change (an engineer's, handle()).
int WebPanel::Impl::handle_program(mg_connection *conn, const mg_request_info &request, std::string_view method,
                                   std::string_view path, const Caller &caller)
{
    if (method == "POST") {
        // An authorized upload (one at a time) may take longer than the
        // body clock of the small requests: its reads are bounded by the
        // request time-out, its size by 64 MiB.
        book.set_phase(request.remote_addr, client_port(request), Phase::Answer);
    }
    return serve_program_request(conn, request, path, *options.program, session,
                                 owner_of(caller, request.remote_addr));
}

// The answer is written as the points are copied; a client that stops
// reading holds one worker and one chunk of points, and only kMaxHistory
// Streams such answers are under way at once.
int WebPanel::Impl::serve_history(mg_connection *conn, const mg_request_info &request)
{
    if (history_streams.fetch_add(1) >= WebApi::kMaxHistoryStreams) {
        history_streams.fetch_sub(1);
        return send_error(conn, 503, "too many history requests at once (at most " +
                                         std::to_string(WebApi::kMaxHistoryStreams) + "); try again");
    }
    bool head_sent = false;
    const ApiResponse refused = api.stream_history(request.query_string ? request.query_string : "",
                                                   [&](std::string_view piece) {
        if (!head_sent) {
            mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n%s%s\r\n", kCommonHeaders,
                      transport_headers(conn));
            head_sent = true;
        }
        return write_text(conn, piece);
    });
    history_streams.fetch_sub(1);
    if (!head_sent)
        return send_json(conn, refused);
    return 200;
}

// The whole body, or nullopt when it is longer than kMaxBodyBytes or has
// not come within kBodyTime (the body clock cuts a trickling one; a silent
// one ends each read after kRequestTimeout).
std::optional<std::string> WebPanel::Impl::read_body(mg_connection *conn, long long declared_length)
{
    if (declared_length > kMaxBodyBytes)
        return std::nullopt;
    const auto deadline = Clock::now() + kBodyTime;
    std::string body;
    char chunk[1024];
    for (;;) {
        const int got = mg_read(conn, chunk, sizeof chunk);
        if (got <= 0)
            break;
        body.append(chunk, static_cast<std::size_t>(got));
        if (body.size() > static_cast<std::size_t>(kMaxBodyBytes) || Clock::now() > deadline)
            return std::nullopt;
    }
    if (declared_length >= 0 && body.size() < static_cast<std::size_t>(declared_length))
        return std::nullopt; // the client went silent before its body was complete
    return body;
}

int WebPanel::Impl::serve_events(mg_connection *conn, const mg_request_info &request)
{
    if (is_head(conn)) {
        mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s%s\r\n", kCommonHeaders,
                  transport_headers(conn));
        return 200;
    }
    const std::shared_ptr<PushClient> client = hub->connect();
    if (!client)
        return send_error(conn, 503, "too many push-stream clients (at most " +
                                         std::to_string(PushHub::kMaxClients) + ")");
    book.set_phase(request.remote_addr, client_port(request), Phase::Stream);
    const int fd = book.socket_of(request.remote_addr, client_port(request));
    // The page names itself with this id when it watches; its watches end
    // WebLeases::kGrace after this stream closed.
    const std::string id = new_client_id();
    const std::string key = std::string(request.remote_addr) + "#" + id;
    api.leases().stream_opened(key);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s%s\r\n", kCommonHeaders,
              transport_headers(conn));
    const std::string run = session.run_id();
    bool open = write_text(conn, "retry: 2000\n\n") &&
                write_text(conn, "event: hello\ndata: " +
                                     nlohmann::json{{"client", id}, {"run", run}, {"run_id", run}}.dump() + "\n\n");
    ReadingCheck reading(fd);
    auto next_keep_alive = Clock::now() + kKeepAliveInterval;
    while (open) {
        const EventText event = client->next(std::chrono::duration_cast<std::chrono::milliseconds>(kStreamCheck));
        const auto now = Clock::now();
        if (event) {
            open = write_text(conn, *event);
        } else if (client->closed()) {
            break;
        } else if (now >= next_keep_alive) {
            open = write_text(conn, ": keep-alive\n\n");
            next_keep_alive = now + kKeepAliveInterval;
        }
        if (open && reading.stalled(now)) {
            // Reset rather than closed in order: what is queued for a
            // client that does not read would only hold the socket.
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            hub->count_stalled();
            break;
        }
    }
    hub->disconnect(client);
    api.leases().stream_closed(key);
    return 200;
}

void WebPanel::Impl::listen()
{
    if (!options.token_file.empty())
        token = load_token_file(options.token_file);
    make_auth();
    if (options.tls) {
        if (const auto why = check_tls_files(*options.tls))
            throw std::invalid_argument("--https: " + *why);
        if (const auto why = prepare_tls_library(mg_version()))
            throw std::invalid_argument("--https: " + *why);
    }
    std::string address = options.listen.host_port() + (options.tls ? "s" : "");
    if (options.redirect_from)
        address = options.redirect_from->host_port() + "," + address;
    const std::string threads = std::to_string(kWorkers);
    const std::string queue = std::to_string(kQueuedConnections);
    const std::string header_bytes = std::to_string(kHeadBuffer);
    const std::string timeout = std::to_string(kRequestTimeoutMs);
    // The empty access_control_* options keep CivetWeb from answering
    // cross-site preflight requests itself and from adding CORS headers.
    const char *config[] = {"listening_ports", address.c_str(), "num_threads", threads.c_str(),
                            "connection_queue", queue.c_str(), "listen_backlog", queue.c_str(),
                            "max_request_size", header_bytes.c_str(), "request_timeout_ms", timeout.c_str(),
                            "enable_keep_alive", "no", "access_control_allow_origin", "",
                            "access_control_allow_methods", "", "access_control_allow_headers", "",
                            options.tls ? "ssl_protocol_version" : nullptr, "4", nullptr};
    mg_callbacks callbacks{};
    // CivetWeb's own errors (a malformed or oversized request) as JSON too;
    // a head past max_request_size is one with too large header fields.
    callbacks.http_error = [](mg_connection *conn, int status, const char *message) {
        auto *self = static_cast<Impl *>(mg_get_user_data(mg_get_context(conn)));
        if (status == 413)
            self->send_error(conn, 431, "the request head may be at most " + std::to_string(kMaxHeaderBytes) +
                                            " bytes");
        else
            self->send_error(conn, status, message && *message ? message : "bad request");
        return 0;
    };
    callbacks.init_connection = [](const mg_connection *conn, void **data) {
        static_cast<Impl *>(mg_get_user_data(mg_get_context(conn)))->book.connection_taken();
        *data = nullptr;
        return 0;
    };
    callbacks.connection_close = [](const mg_connection *conn) {
        const mg_request_info *request = mg_get_request_info(conn);
        const bool arrived = mg_get_user_connection_data(conn) == &kArrived;
        static_cast<Impl *>(mg_get_user_data(mg_get_context(conn)))
            ->book.connection_closed(arrived ? request->remote_addr : "", arrived ? client_port(*request) : 0,
                                     arrived);
    };
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; };
    if (options.tls)
        callbacks.init_ssl = [](void *ssl_ctx, void *self) {
            return configure_tls(ssl_ctx, *static_cast<Impl *>(self)->options.tls) ? -1 : 1;
        };
    char error_text[256] = "";
    mg_error_data error{nullptr, error_text, sizeof error_text};
    mg_init_data init{&callbacks, this, config};
    context = mg_start2(&init, &error);
    if (!context)
        throw HostError(ErrorKind::Unavailable, "the web panel cannot listen on " + address +
                                                    (*error_text ? ": " : "") + error_text);
    mg_set_request_handler(
        context, "/", [](mg_connection *conn, void *self) { return static_cast<Impl *>(self)->handle(conn); }, this);
    mg_server_port ports[4];
    const int count = mg_get_server_ports(context, 4, ports);
    for (int i = 0; i < count; ++i)
        (options.redirect_from && !ports[i].is_ssl ? redirect_port : port) = ports[i].port;
    book.set_server_port(port);
    listeners = listening_sockets(port);
    limit_send_buffers(listeners);
    origins = origin_policy(options.listen.address, port, options.tls ? "https" : "http");
    hosts = host_policy(options.listen.address, port, options.allow_hosts);
    if (options.redirect_from)
        redirect_hosts = host_policy(options.redirect_from->address, redirect_port, options.allow_hosts);
}

void WebPanel::Impl::make_auth()
{
    WebAuthOptions settings;
    settings.users_file = options.users_file;
    settings.anonymous_reads = options.anonymous_reads;
    settings.idle = options.session_idle;
    settings.secure_cookie = options.tls.has_value();
    settings.longest = options.session_longest;
    settings.audit = [this](const std::string &owner, const std::string &action, const std::string &name,
                            const std::string &value) { session.audit_event(owner, action, name, value); };
    settings.warning = [this](const std::string &text) {
        if (options.warning)
            options.warning(text);
    };
    auth = std::make_unique<WebAuth>(std::move(settings));
}

void WebPanel::Impl::start()
{
    const auto notice = [this](const std::string &text) {
        if (options.notice)
            options.notice(text);
    };
    const auto warning = [this](const std::string &text) {
        if (options.warning)
            options.warning(text);
    };
    // The one token of earlier versions, for scripts: the file given, or,
    // while no user exists, one made now.
    if (token.empty() && options.token_file.empty() && auth->user_count() == 0) {
        std::string path;
        token = create_token_file(options.token_dir, &path);
        notice("web panel: token for changes written to " + path);
    }
    if (!token.empty()) {
        auth->set_legacy_token(token);
        warning("warning: the web panel's single token is deprecated (it counts as an engineer's): add people "
                "with 'plc-host user add NAME ROLE' and give scripts their own 'plc-host user token NAME'");
    }
    api.set_retain_dir(options.token_dir.empty() ? std::filesystem::current_path().string() : options.token_dir);
    api.set_connection_figures([this] {
        return nlohmann::json{{"busy_workers", book.busy_workers()}, {"cut", book.cut_connections()},
                              {"refused", book.refused_requests()},
                              {"stalled_streams", hub ? hub->stalled_clients() : 0}};
    });
    hub = std::make_unique<PushHub>(session, kValuesInterval, [this] { return api.status(); },
                                    [this] { api.leases().expire(); });
    // A new run starts the streams' run over (what the page holds of the
    // old one goes).
    if (options.program)
        program_events = options.program->listen([this, hub = hub.get()](const ProgramEvent &event) {
            if (event.kind == ProgramEvent::Started) {
                api.program_started();
                hub->program_started(event.run_id);
            }
            else if (event.kind == ProgramEvent::Stopped)
                api.program_stopped();
        });
    body_clock = std::thread([this] {
        std::unique_lock lock(body_clock_mutex);
        while (!body_clock_wake.wait_for(lock, kBodyCheck, [this] { return body_clock_stop; }))
            book.cut_slow_bodies(std::chrono::duration_cast<std::chrono::milliseconds>(kBodyTime));
    });
    session.add_status_source("web", [this] {
        nlohmann::json figures = {{"push_clients", hub->clients()}, {"watch_leases", api.leases().leases()},
                                  {"watches", api.leases().watches()}, {"history_streams", history_streams.load()}};
        figures.update(auth->figures());
        return status_text(figures);
    });
    api.attach(hub.get());
    serving.store(true, std::memory_order_release);
    const std::string where = options.listen.host_port(static_cast<uint16_t>(port));
    if (!options.listen.loopback())
        warning("warning: the web panel listens on " + where + ", which other machines can reach; "
                "changes still need the token");
    notice(std::string("web panel: open ") + (options.tls ? "https://" : "http://") + where + "/");
    if (options.redirect_from)
        notice("web panel: http://" +
               options.redirect_from->host_port(static_cast<uint16_t>(redirect_port)) +
               "/ sends browsers to HTTPS");
}

ListenAddress parse_http_address(const std::string &text)
{
    ListenAddress out = parse_listen_address("--http", text);
    if (out.ipv6() && !mg_check_feature(MG_FEATURES_IPV6))
        throw std::invalid_argument("--http: this build's HTTP library (CivetWeb) has no IPv6; "
                                    "give an IPv4 address");
    return out;
}

WebPanel::WebPanel(Session &session, WebPanelOptions options)
    : impl_(std::make_unique<Impl>(session, std::move(options)))
{
    if (!impl_->options.token_file.empty())
        impl_->options.token_file = std::filesystem::absolute(impl_->options.token_file).string();
    impl_->listen();
}

void WebPanel::start() { impl_->start(); }

WebPanel::~WebPanel() { stop(); }

void WebPanel::stop()
{
    std::lock_guard lock(impl_->stop_mutex);
    impl_->serving.store(false);
    {
        std::lock_guard clock_lock(impl_->body_clock_mutex);
        impl_->body_clock_stop = true;
    }
    impl_->body_clock_wake.notify_all();
    if (impl_->body_clock.joinable())
        impl_->body_clock.join();
    impl_->program_events.reset();
    if (impl_->hub)
        impl_->hub->stop(); // ends the push streams, so no worker stays busy
    if (impl_->context) {
        // CivetWeb's accepting thread checks its stop flag only between
        // polls of the listening sockets, 2 s each, and mg_stop waits for
        // it. Shut down for reading, a listening socket wakes that poll at
        // once and accepts nothing more; CivetWeb still closes it.
        for (const int fd : impl_->listeners)
            shutdown(fd, SHUT_RD);
        mg_stop(impl_->context);
    }
    impl_->context = nullptr;
    impl_->listeners.clear();
    impl_->session.add_status_source("web", nullptr); // the panel's figures end with it
}

int WebPanel::port() const { return impl_->port; }

std::string WebPanel::url() const
{
    return (impl_->options.tls ? "https://" : "http://") +
           impl_->options.listen.host_port(static_cast<uint16_t>(impl_->port)) + "/";
}

} // namespace plc_host::web
