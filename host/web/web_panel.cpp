// web_panel.cpp - the HTTP side of the web panel, over CivetWeb.
//
// Each request runs on one of CivetWeb's worker threads and goes through
// the same steps: route by path and method (404, 405), then for a
// state-changing request the origin (403), the token (401) and the body
// size (413), and only then the API. The bounds a client meets:
//   - kMaxConnections connections are served at once (one worker thread
//     each); kQueuedConnections more wait for a worker, the rest wait in the
//     kernel's listen queue;
//   - the request line and headers together at most kMaxHeaderBytes, at
//     most 64 header lines (CivetWeb's own limit);
//   - a body at most kMaxBodyBytes;
//   - kRequestTimeout for every read and write: a client that sends its
//     request too slowly, or stops reading a response, is cut off;
//   - at most PushHub::kMaxClients push streams, each with a bounded queue,
//     and kSendBufferBytes of send buffer in the kernel per connection: a
//     client that stops reading fills both within seconds and is dropped,
//     where the kernel's self-tuned buffer (megabytes) would otherwise let
//     it fall minutes behind.
#include "host/web/web_panel.h"

#include "host/web/web_api.h"
#include "host/web/web_assets.h"
#include "host/web/web_push.h"
#include "host/web/web_token.h"

#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace plc_host::web {
namespace {

constexpr int kMaxConnections = 32;
constexpr int kQueuedConnections = 16;
constexpr int kMaxHeaderBytes = 8192;
constexpr long long kMaxBodyBytes = 4096;
constexpr int kRequestTimeoutMs = 5000;
constexpr int kSendBufferBytes = 32 * 1024;
constexpr auto kValuesInterval = std::chrono::milliseconds(100);
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// Headers every answer carries: nothing is cached, nothing is sniffed, and
// the page may load only its own scripts and styles (the chart library sets
// style attributes on the elements it makes, hence inline styles).
constexpr const char *kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";
constexpr const char *kPagePolicy =
    "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "frame-ancestors 'none'\r\n";

void send_response(mg_connection *conn, int status, std::string_view type, const void *body, std::size_t size,
                   const std::string &extra_headers = "")
{
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n%s%s\r\n", status,
              mg_get_response_code_text(conn, status), static_cast<int>(type.size()), type.data(), size,
              kCommonHeaders, extra_headers.c_str());
    if (size > 0)
        mg_write(conn, body, size);
}

int send_json(mg_connection *conn, const ApiResponse &response, const std::string &extra_headers = "")
{
    send_response(conn, response.status, "application/json", response.body.data(), response.body.size(),
                  extra_headers);
    return response.status;
}

int send_error(mg_connection *conn, int status, const std::string &message, const std::string &extra_headers = "")
{
    return send_json(conn, api_error(status, message), extra_headers);
}

// The whole body, or nullopt when it is longer than kMaxBodyBytes.
std::optional<std::string> read_body(mg_connection *conn, long long declared_length)
{
    if (declared_length > kMaxBodyBytes)
        return std::nullopt;
    std::string body;
    char chunk[1024];
    for (;;) {
        const int got = mg_read(conn, chunk, sizeof chunk);
        if (got <= 0)
            break;
        body.append(chunk, static_cast<std::size_t>(got));
        if (body.size() > static_cast<std::size_t>(kMaxBodyBytes))
            return std::nullopt;
    }
    return body;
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

std::string civetweb_listen_option(const ListenAddress &listen)
{
    return listen.host_port();
}

} // namespace

struct WebPanel::Impl {
    Impl(Session &session, WebPanelOptions options) : session(session), options(std::move(options)), api(session) {}

    int handle(mg_connection *conn);
    int handle_get(mg_connection *conn, const mg_request_info &request, std::string_view path);
    int handle_post(mg_connection *conn, const mg_request_info &request, std::string_view path);
    int serve_events(mg_connection *conn, const mg_request_info &request);
    int serve_history(mg_connection *conn, const mg_request_info &request);
    void listen();
    void start();

    Session &session;
    WebPanelOptions options;
    WebApi api;
    std::string token;
    OriginPolicy origins;
    std::unique_ptr<PushHub> hub;
    mg_context *context = nullptr;
    int port = 0;
    std::vector<int> listeners; // CivetWeb's listening sockets (it owns them)
    std::atomic<bool> serving{false}; // set once token and hub exist
    std::atomic<int> history_streams{0};
    std::mutex stop_mutex;
};

int WebPanel::Impl::handle(mg_connection *conn)
{
    if (!serving.load(std::memory_order_acquire))
        return send_error(conn, 503, "plc-host is starting or stopping");
    const mg_request_info &request = *mg_get_request_info(conn);
    const std::string_view method = request.request_method ? request.request_method : "";
    const std::string_view path = request.local_uri ? request.local_uri : "";
    const EndpointKind kind = endpoint_kind(path);

    if (kind == EndpointKind::Post) {
        if (method != "POST")
            return send_error(conn, 405, "use POST for " + std::string(path), "Allow: POST\r\n");
        return handle_post(conn, request, path);
    }
    if (kind == EndpointKind::None && !find_asset(path))
        return send_error(conn, 404, "no such resource");
    if (method != "GET")
        return send_error(conn, 405, "use GET for " + std::string(path), "Allow: GET\r\n");
    return handle_get(conn, request, path);
}

int WebPanel::Impl::handle_get(mg_connection *conn, const mg_request_info &request, std::string_view path)
{
    if (path == "/api/events")
        return serve_events(conn, request);
    if (path == "/api/history")
        return serve_history(conn, request);
    if (endpoint_kind(path) == EndpointKind::Get)
        return send_json(conn, api.get(path, request.query_string ? request.query_string : ""));
    const Asset *asset = find_asset(path);
    send_response(conn, 200, asset->content_type, asset->data, asset->size,
                  asset->content_type.starts_with("text/html") ? kPagePolicy : "");
    return 200;
}

int WebPanel::Impl::handle_post(mg_connection *conn, const mg_request_info &request, std::string_view path)
{
    if (!origin_allowed(origins, mg_get_header(conn, "Origin"), mg_get_header(conn, "Host")))
        return send_error(conn, 403, "requests from another origin may not change the program");
    // Watching is reading: a client's own watch set needs no token.
    const bool watch_only = path == "/api/watch" || path == "/api/unwatch";
    if (!watch_only && !bearer_matches(mg_get_header(conn, "Authorization"), token))
        return send_error(conn, 401, "a valid 'Authorization: Bearer TOKEN' header is needed",
                          "WWW-Authenticate: Bearer\r\n");
    const auto body = read_body(conn, request.content_length);
    if (!body)
        return send_error(conn, 413, "the body may be at most " + std::to_string(kMaxBodyBytes) + " bytes");
    return send_json(conn, api.post(path, *body, request.remote_addr));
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
            mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n%s\r\n", kCommonHeaders);
            head_sent = true;
        }
        return write_text(conn, piece);
    });
    history_streams.fetch_sub(1);
    if (!head_sent)
        return send_json(conn, refused);
    return 200;
}

int WebPanel::Impl::serve_events(mg_connection *conn, const mg_request_info &request)
{
    const std::shared_ptr<PushClient> client = hub->connect();
    if (!client)
        return send_error(conn, 503, "too many push-stream clients (at most " +
                                         std::to_string(PushHub::kMaxClients) + ")");
    // The page names itself with this id when it watches; its watches end
    // WebLeases::kGrace after this stream closed.
    const std::string id = new_client_id();
    const std::string key = std::string(request.remote_addr) + "#" + id;
    api.leases().stream_opened(key);
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%s\r\n", kCommonHeaders);
    bool open = write_text(conn, "retry: 2000\n\n") &&
                write_text(conn, "event: hello\ndata: {\"client\":\"" + id + "\",\"run_id\":\"" + session.run_id() +
                                     "\"}\n\n");
    while (open) {
        const EventText event = client->next(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveInterval));
        if (event)
            open = write_text(conn, *event);
        else if (client->closed())
            break;
        else
            open = write_text(conn, ": keep-alive\n\n");
    }
    hub->disconnect(client);
    api.leases().stream_closed(key);
    return 200;
}

void WebPanel::Impl::listen()
{
    if (!options.token_file.empty())
        token = load_token_file(options.token_file);
    const std::string address = civetweb_listen_option(options.listen);
    const std::string threads = std::to_string(kMaxConnections);
    const std::string queue = std::to_string(kQueuedConnections);
    const std::string header_bytes = std::to_string(kMaxHeaderBytes);
    const std::string timeout = std::to_string(kRequestTimeoutMs);
    const char *config[] = {"listening_ports", address.c_str(), "num_threads", threads.c_str(),
                            "connection_queue", queue.c_str(), "listen_backlog", queue.c_str(),
                            "max_request_size", header_bytes.c_str(), "request_timeout_ms", timeout.c_str(),
                            "enable_keep_alive", "no", nullptr};
    mg_callbacks callbacks{};
    // CivetWeb's own errors (a malformed or oversized request) as JSON too.
    callbacks.http_error = [](mg_connection *conn, int status, const char *message) {
        send_error(conn, status, message && *message ? message : "bad request");
        return 0;
    };
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; };
    char error_text[256] = "";
    mg_error_data error{nullptr, error_text, sizeof error_text};
    mg_init_data init{&callbacks, this, config};
    context = mg_start2(&init, &error);
    if (!context)
        throw std::invalid_argument("the web panel cannot listen on " + address + (*error_text ? ": " : "") +
                                    error_text);
    mg_set_request_handler(
        context, "/", [](mg_connection *conn, void *self) { return static_cast<Impl *>(self)->handle(conn); }, this);
    mg_server_port ports[4];
    if (mg_get_server_ports(context, 4, ports) > 0)
        port = ports[0].port;
    listeners = listening_sockets(port);
    limit_send_buffers(listeners);
    origins = origin_policy(options.listen.address, port);
}

void WebPanel::Impl::start()
{
    const auto notice = [this](const std::string &text) {
        if (options.notice)
            options.notice(text);
    };
    if (token.empty()) {
        std::string path;
        token = create_token_file(options.token_dir, &path);
        notice("web panel: token for changes written to " + path);
    }
    hub = std::make_unique<PushHub>(session, kValuesInterval, [this] { api.leases().expire(); });
    session.add_status_source("web", [this] {
        return nlohmann::json{{"push_clients", hub->clients()}, {"watch_leases", api.leases().leases()},
                              {"watches", api.leases().watches()}, {"history_streams", history_streams.load()}};
    });
    api.attach(hub.get());
    serving.store(true, std::memory_order_release);
    const std::string where = options.listen.host_port(static_cast<uint16_t>(port));
    if (!options.listen.loopback())
        notice("warning: the web panel listens on " + where + ", which other machines can reach; "
               "changes still need the token");
    notice("web panel: open http://" + where + "/");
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
    return "http://" + impl_->options.listen.host_port(static_cast<uint16_t>(impl_->port)) + "/";
}

} // namespace plc_host::web
