// SPDX-License-Identifier: Apache-2.0
// mqtt_front_end.cpp - the Sparkplug B edge node over libmosquitto
// (mqtt_front_end.h): its options, the worker thread that turns debug
// buffers into births and data messages, and the commands it takes.
//
// One thread of its own does it all: it reads the subscription, owns the
// metric table and seq, and drives libmosquitto without its loop thread
// (connect, reconnect with backoff, every callback, every publish written
// straight to the non-blocking socket, so a value takes no extra thread
// hop on its way to the broker). The caller of start()/stop() and the
// statistics share only atomics with it.
#include "host/mqtt/mqtt_front_end.h"

#include "host/frontend/front_end_kind.h"
#include "host/mqtt/io_metrics.h"
#include "host/mqtt/command_values.h"
#include "host/mqtt/metric_table.h"
#include "host/mqtt/sparkplug_payload.h"
#include "host/session/status_text.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <map>
#include <set>
#include <thread>

namespace plc_host::mqtt {

namespace {

using namespace std::chrono_literals;

constexpr int kQosData = 0;
constexpr int kQosBirth = 1;
// Messages handed to libmosquitto and not yet done with (QoS 0: written to
// the socket; QoS 1: acknowledged): past this, data waits in the metric
// table (newest value only) and births wait too, so a broker that reads
// slowly, or a flood of rebirth commands, grows no queue.
constexpr int kMaxUnwritten = 8;
constexpr const char *kRebirth = "Node Control/Rebirth";

uint64_t now_ms()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "plc-host";
    return name;
}

struct Topics {
    Topics(const std::string &group, const std::string &node, const std::string &device)
    {
        const std::string base = "spBv1.0/" + group + "/";
        nbirth = base + "NBIRTH/" + node;
        ndeath = base + "NDEATH/" + node;
        ncmd = base + "NCMD/" + node;
        ndata = base + "NDATA/" + node;
        dbirth = base + "DBIRTH/" + node + "/" + device;
        ddeath = base + "DDEATH/" + node + "/" + device;
        ddata = base + "DDATA/" + node + "/" + device;
        dcmd = base + "DCMD/" + node + "/" + device;
    }
    std::string nbirth, ndeath, ncmd, ndata, dbirth, ddeath, ddata, dcmd;
};

// At most ten lines about received commands in ten seconds; the others
// are counted into the next line shown, so a flood of bad commands cannot
// flood the log.
class LogLimiter {
public:
    explicit LogLimiter(Console &console) : console_(console) {}
    void line(const std::string &text)
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start_ >= 10s) {
            window_start_ = now;
            shown_ = 0;
        }
        if (shown_ == 10) {
            ++held_back_;
            return;
        }
        ++shown_;
        console_.error(text + (held_back_ ? " (" + std::to_string(held_back_) + " more not shown)" : ""));
        held_back_ = 0;
    }

private:
    Console &console_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_start_{};
    int shown_ = 0;
    uint64_t held_back_ = 0;
};

struct Settings {
    BrokerAddress broker;
    std::optional<Credentials> credentials;
    std::string ca_file;
    std::string group, node, device;
    int keepalive_s = 30;
    bool commands = false;
    std::vector<PublishedMetric> metrics;
};

class SparkplugEdge final : public MqttFrontEnd {
public:
    SparkplugEdge(Settings settings, HostContext &context)
        : context_(context), session_(context.session), console_(context.console), commands_log_(context.console),
          settings_(std::move(settings)), topics_(settings_.group, settings_.node, settings_.device),
          table_(settings_.metrics)
    {
        watch_metrics();
        subscription_ = session_.subscribe(4);
        mosq_ = mosquitto_new(("plc-host-" + settings_.group + "-" + settings_.node).c_str(), true, this);
        if (!mosq_)
            throw HostError(ErrorKind::Internal, "mqtt: cannot make the MQTT client");
        try {
            configure_client();
        } catch (...) {
            mosquitto_destroy(mosq_);
            throw;
        }
        // Last: from here on the destructor replaces it before this ends.
        session_.add_status_source("mqtt", [this] { return status_text(status()); });
    }

    ~SparkplugEdge() override
    {
        stop();
        // The session outlives this front end: its figures stay, frozen.
        session_.add_status_source("mqtt", [last = status_text(status())] { return last; });
        mosquitto_destroy(mosq_);
    }

    void start() override
    {
        console_.info("mqtt: reporting to " + endpoint() + " as spBv1.0/" + settings_.group + "/" + settings_.node +
                      "/" + settings_.device + ", " + std::to_string(settings_.metrics.size()) + " metrics" +
                      (settings_.commands ? ", commands accepted" : ""));
        // The device dies with the program and is born again with each new
        // run (the program slot, the terminal's stop and start).
        program_events_ = listen_to_program(context_, [this](const ProgramEvent &event) {
            if (event.kind == ProgramEvent::Stopped)
                program_stopped();
            else if (event.kind == ProgramEvent::Started)
                program_started();
        });
        worker_ = std::thread([this] { run(); });
    }

    // The thread sends the last words and disconnects before it ends.
    void stop() override
    {
        program_events_.reset();
        stopping_ = true;
        if (worker_.joinable())
            worker_.join();
    }

    void program_stopped() override { device_request_ = DeviceRequest::Death; }
    void program_started() override { device_request_ = DeviceRequest::Birth; }

    nlohmann::json status() const override
    {
        return {{"broker", endpoint()},
                {"connected", connected_.load()},
                {"messages_sent", sent_.load()},
                {"reconnects", reconnects_.load()},
                {"refused_connects", refused_.load()},
                {"commands_applied", commands_applied_.load()},
                {"commands_ignored", commands_ignored_.load()},
                {"bdSeq", births_bdseq_.load()}};
    }

private:
    enum class DeviceRequest { None, Death, Birth };

    std::string endpoint() const
    {
        return std::string(settings_.broker.tls ? "mqtts://" : "mqtt://") + settings_.broker.host + ":" +
               std::to_string(settings_.broker.port);
    }
    static std::string error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

    void watch_metrics()
    {
        lease_ = session_.open_lease("mqtt", settings_.metrics.size());
        for (const PublishedMetric &chosen : settings_.metrics)
            lease_->watch(*chosen.variable);
    }

    void configure_client()
    {
        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<SparkplugEdge *>(self)->on_connect(rc);
        });
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            static_cast<SparkplugEdge *>(self)->on_disconnect(rc);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<SparkplugEdge *>(self)->on_message(*message);
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
            static_cast<SparkplugEdge *>(self)->on_published(mid);
        });
        // Small messages go out at once, not held back for the previous one's ACK.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (settings_.credentials)
            mosquitto_username_pw_set(mosq_, settings_.credentials->user.c_str(),
                                      settings_.credentials->password.c_str());
        if (settings_.broker.tls) {
            const char *ca_file = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
            const int rc = mosquitto_tls_set(mosq_, ca_file, ca_file ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                                             nullptr);
            if (rc != MOSQ_ERR_SUCCESS)
                throw HostError(ErrorKind::BadInput, "--mqtt-ca: " + error_text(rc));
        }
        set_will();
    }

    // NDEATH with the bdSeq of the connection to come.
    void set_will()
    {
        const std::vector<uint8_t> payload = node_death(will_bdseq_);
        mosquitto_will_set(mosq_, topics_.ndeath.c_str(), static_cast<int>(payload.size()), payload.data(),
                           kQosBirth, false);
    }

    // --- libmosquitto's callbacks (on the worker thread, inside mosquitto_loop) ---

    void on_connect(int rc)
    {
        if (rc != 0) {
            ++refused_;
            refused_this_attempt_ = true;
            console_.error("mqtt: " + endpoint() + " refused the connection: " + mosquitto_connack_string(rc) +
                           "; retrying");
            return;
        }
        if (ever_connected_.exchange(true))
            ++reconnects_;
        backoff_ = 1s;
        births_bdseq_ = will_bdseq_.load();
        mosquitto_subscribe(mosq_, nullptr, topics_.ncmd.c_str(), 1);
        mosquitto_subscribe(mosq_, nullptr, topics_.dcmd.c_str(), 1);
        unwritten_ = 0;
        birth_wanted_ = true;
        connected_ = true;
        console_.info("mqtt: connected to " + endpoint());
    }

    void on_disconnect(int rc)
    {
        const bool was_connected = connected_.exchange(false);
        if (was_connected) {
            // The broker has sent (or dropped, on a clean disconnect) this
            // connection's will: the next one gets a new bdSeq.
            ++will_bdseq_;
            set_will();
        }
        if (rc != 0 && was_connected && !stopping_)
            console_.error("mqtt: connection to " + endpoint() + " lost (" + error_text(rc) + "); reconnecting");
    }

    void on_published(int mid)
    {
        if (last_words_.erase(mid))
            return;
        if (unwritten_ > 0)
            --unwritten_;
    }

    void on_message(const mosquitto_message &message)
    {
        const std::string topic = message.topic ? message.topic : "";
        if (topic != topics_.ncmd && topic != topics_.dcmd)
            return;
        const char *kind = topic == topics_.ncmd ? "NCMD" : "DCMD";
        if (topic == topics_.dcmd && !settings_.commands) {
            ++commands_ignored_;
            if (!dcmd_refusal_logged_.exchange(true))
                console_.error("mqtt: DCMD ignored: writes are off (start with --mqtt-commands to accept them)");
            return;
        }
        const auto payload = decode_payload(message.payload, static_cast<std::size_t>(std::max(message.payloadlen, 0)));
        if (!payload) {
            ignore(std::string(kind) + " ignored: not a Sparkplug B payload (or over 64 KiB)");
            return;
        }
        if (topic == topics_.ncmd)
            node_command(*payload);
        else
            device_command(*payload);
    }

    void ignore(const std::string &why)
    {
        ++commands_ignored_;
        commands_log_.line("mqtt: " + why);
    }

    void node_command(const InPayload &payload)
    {
        for (const InMetric &metric : payload.metrics) {
            if (metric.name == kRebirth && std::holds_alternative<bool>(metric.value)) {
                if (std::get<bool>(metric.value))
                    birth_wanted_ = true;
            } else {
                ignore("NCMD metric '" + metric.name.value_or("(no name)") + "' ignored: only " + kRebirth +
                       " (Boolean) is taken");
            }
        }
    }

    // The command's metrics are applied whole or not at all, as one write
    // the program sees in one cycle. Every metric named, applied or not, is
    // sent again with its real value: at once when refused, once the write
    // has reached the program when applied.
    void device_command(const InPayload &payload)
    {
        std::vector<std::pair<std::string, std::string>> writes;
        std::vector<uint32_t> answered;
        std::string refusal;
        for (const InMetric &metric : payload.metrics) {
            const PublishedMetric *chosen = table_find(metric);
            if (!chosen) {
                refusal = "unknown metric " + describe(metric);
                break;
            }
            answered.push_back(chosen->variable->index);
            std::string why;
            const auto text = command_text(*chosen->variable, metric, why);
            if (!text) {
                refusal = chosen->variable->name + ": " + why;
                break;
            }
            writes.emplace_back(chosen->variable->name, *text);
        }
        if (refusal.empty() && writes.empty())
            refusal = "no metric";
        if (refusal.empty())
            refusal = write(writes);
        uint64_t answer_from = 0;
        if (refusal.empty()) {
            ++commands_applied_;
            // Staged now, applied at the reader's next buffer, in the cell
            // for the cycle after: the buffer after that shows it.
            const SnapshotPtr latest = session_.latest();
            answer_from = (latest ? latest->sequence : 0) + 3;
        } else {
            ignore("DCMD ignored: " + refusal);
        }
        std::lock_guard lock(resend_mutex_);
        for (const uint32_t alias : answered)
            resend_[alias] = std::max(resend_[alias], answer_from);
    }

    const PublishedMetric *table_find(const InMetric &metric) const
    {
        // The table's lookup reads only what it was made with.
        return table_.find(metric.name, metric.alias, session_.variables());
    }

    static std::string describe(const InMetric &metric)
    {
        if (metric.name)
            return "'" + metric.name->substr(0, 64) + "'";
        return metric.alias ? "alias " + std::to_string(*metric.alias) : "(no name or alias)";
    }

    // Checked whole, then applied as one write; the reason of the first
    // bad entry otherwise (a value out of range, a variable a force holds).
    std::string write(const std::vector<std::pair<std::string, std::string>> &writes)
    {
        try {
            session_.apply(ChangeKind::Write, session_.parse_changes(writes), "mqtt");
        } catch (const std::invalid_argument &e) {
            return e.what();
        }
        return "";
    }

    // --- the worker thread ---

    void run()
    {
        connect(mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                        settings_.keepalive_s));
        while (!stopping_) {
            // Buffers come every cycle while the program runs; without them
            // the network is still served every 50 ms.
            const SnapshotPtr snapshot = subscription_->next(50ms);
            if (snapshot)
                table_.update(*snapshot);
            take_resends(snapshot ? snapshot->sequence : 0);
            publish_due(); // first: the new values go out before anything else is done
            // Once the session has stopped, the socket is what waits.
            serve_network(!snapshot && subscription_->stopped() ? 50 : 0);
        }
        say_last_words();
    }

    void connect(int rc)
    {
        if (rc == MOSQ_ERR_SUCCESS)
            return;
        console_.error("mqtt: cannot reach " + endpoint() + " (" + error_text(rc) + "); retrying in " +
                       std::to_string(backoff_.count()) + " s");
        schedule_reconnect();
    }

    void schedule_reconnect()
    {
        reconnect_at_ = std::chrono::steady_clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, std::chrono::seconds(30));
    }

    // Reads and writes what the socket allows without waiting, answers
    // keep-alives, and reconnects once the backoff has passed.
    void serve_network(int wait_ms)
    {
        if (reconnect_at_) {
            if (std::chrono::steady_clock::now() < *reconnect_at_) {
                if (wait_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                return;
            }
            reconnect_at_.reset();
            connect(mosquitto_reconnect_async(mosq_));
            return;
        }
        const int rc = mosquitto_loop(mosq_, wait_ms, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            return;
        if (connected_)
            on_disconnect(rc); // a loss the library reports only here
        else if (!refused_this_attempt_)
            console_.error("mqtt: cannot reach " + endpoint() + " (" + error_text(rc) + "); retrying in " +
                           std::to_string(backoff_.count()) + " s");
        refused_this_attempt_ = false;
        schedule_reconnect();
    }

    void take_resends(uint64_t sequence)
    {
        std::lock_guard lock(resend_mutex_);
        for (auto entry = resend_.begin(); entry != resend_.end();) {
            if (entry->second > sequence) {
                ++entry;
                continue;
            }
            table_.resend(entry->first);
            entry = resend_.erase(entry);
        }
    }

    void publish_due()
    {
        if (!connected_ || !table_.complete())
            return;
        switch (device_request_.exchange(DeviceRequest::None)) {
        case DeviceRequest::Death:
            if (device_online_)
                publish(topics_.ddeath, device_death(), kQosBirth);
            device_online_ = false;
            break;
        case DeviceRequest::Birth:
            device_online_ = true;
            if (!birth_wanted_)
                publish_device_birth();
            break;
        case DeviceRequest::None: break;
        }
        if (unwritten_ >= kMaxUnwritten)
            return;
        if (birth_wanted_.exchange(false)) {
            publish_births();
            return;
        }
        publish_io_changes();
        if (device_online_ && table_.any_pending())
            publish(topics_.ddata, encode_payload(now_ms(), next_seq(), table_.changes()), kQosData);
    }

    void publish_births()
    {
        seq_ = 0;
        const std::string bdseq = "bdSeq", rebirth = kRebirth;
        const uint64_t now = now_ms();
        std::vector<OutMetric> node{{&bdseq, std::nullopt, 8, now, uint64_t{births_bdseq_}},
                                    {&rebirth, std::nullopt, 11, now, false}};
        io_states_ = io_device_states(session_.stats());
        for (const auto &[name, online] : io_states_)
            node.push_back({&name, std::nullopt, 11, now, online});
        publish(topics_.nbirth, encode_payload(now, 0, node), kQosBirth);
        if (device_online_)
            publish_device_birth();
    }

    // The field I/O's device states, looked at once a second; NDATA with those that changed.
    void publish_io_changes()
    {
        const auto now = std::chrono::steady_clock::now();
        if (io_states_.empty() || now < io_checked_ + std::chrono::seconds(1))
            return;
        io_checked_ = now;
        const auto states = io_device_states(session_.stats());
        std::vector<OutMetric> changed;
        for (const auto &[name, online] : states)
            for (const auto &[old_name, old_online] : io_states_)
                if (old_name == name && old_online != online)
                    changed.push_back({&name, std::nullopt, 11, now_ms(), online});
        if (!changed.empty())
            publish(topics_.ndata, encode_payload(now_ms(), next_seq(), changed), kQosData);
        io_states_ = states;
    }

    void publish_device_birth() { publish(topics_.dbirth, encode_payload(now_ms(), next_seq(), table_.birth()), kQosBirth); }

    // A failed publish (the connection just went) needs nothing more: the
    // births of the next connection carry every newest value.
    bool publish(const std::string &topic, const std::vector<uint8_t> &payload, int qos)
    {
        ++unwritten_; // before: the library may report it done within the call
        const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            --unwritten_;
            return false;
        }
        ++sent_;
        return true;
    }

    uint64_t next_seq() { return seq_ = (seq_ + 1) % 256; }

    std::vector<uint8_t> device_death() { return encode_payload(now_ms(), next_seq(), {}); }

    std::vector<uint8_t> node_death(uint64_t bdseq) const
    {
        const std::string name = "bdSeq";
        return encode_payload(now_ms(), std::nullopt, {{&name, std::nullopt, 8, now_ms(), bdseq}});
    }

    // --- stop ---

    // DDEATH and NDEATH (a clean disconnect sends no will), waited for
    // until the broker has them; a broker that does not answer costs the
    // stop two seconds at most.
    void say_last_words()
    {
        if (connected_) {
            if (device_online_)
                send_last_word(topics_.ddeath, device_death());
            send_last_word(topics_.ndeath, node_death(births_bdseq_));
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (!last_words_.empty() && connected_ && std::chrono::steady_clock::now() < deadline)
                if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
                    break;
        }
        connected_ = false;
        mosquitto_disconnect(mosq_);
    }

    void send_last_word(const std::string &topic, const std::vector<uint8_t> &payload)
    {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQosBirth,
                              false) != MOSQ_ERR_SUCCESS)
            return;
        ++sent_;
        last_words_.insert(mid);
    }

    HostContext &context_;
    Session &session_;
    std::vector<std::pair<std::string, bool>> io_states_; // the field I/O's, as last published
    std::chrono::steady_clock::time_point io_checked_{};
    Console &console_;
    LogLimiter commands_log_;
    const Settings settings_;
    const Topics topics_;
    MetricTable table_;
    std::shared_ptr<Subscription> subscription_;
    mosquitto *mosq_ = nullptr;
    ProgramListening program_events_; // from start() to stop()
    std::thread worker_;
    // Worker thread only.
    std::chrono::seconds backoff_{1};
    std::optional<std::chrono::steady_clock::time_point> reconnect_at_;
    std::set<int> last_words_;
    bool refused_this_attempt_ = false;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> ever_connected_{false};
    std::atomic<bool> birth_wanted_{false};
    std::atomic<bool> device_online_{true};
    std::atomic<bool> dcmd_refusal_logged_{false};
    std::atomic<DeviceRequest> device_request_{DeviceRequest::None};
    std::atomic<uint64_t> will_bdseq_{0};
    std::atomic<uint64_t> births_bdseq_{0};
    std::atomic<int> unwritten_{0};
    uint64_t seq_ = 0; // worker thread

    std::atomic<uint64_t> sent_{0}, reconnects_{0}, refused_{0}, commands_applied_{0}, commands_ignored_{0};

    std::unique_ptr<WatchLease> lease_;
    // Metrics to send again (alias: from which buffer sequence on); at
    // most one entry per metric.
    std::mutex resend_mutex_;
    std::map<uint32_t, uint64_t> resend_;
};

void init_library_once()
{
    static const int rc = mosquitto_lib_init();
    (void)rc;
}

} // namespace

void add_mqtt_options(CLI::App &app, MqttOptions &options)
{
    auto *url = app.add_option("--mqtt", options.url,
                               "Report to an MQTT broker as a Sparkplug B edge node: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    app.add_option("--mqtt-ca", options.ca_file, "CA certificates file for mqtts:// (default: the system's)")->needs(url);
    app.add_option("--mqtt-group", options.group, "Sparkplug group id (default plc)")->needs(url);
    app.add_option("--mqtt-node", options.node, "Sparkplug edge node id (default: the host name)")->needs(url);
    app.add_option("--mqtt-device", options.device, "Sparkplug device id of the program (default program)")->needs(url);
    app.add_option("--mqtt-credentials", options.credentials_file,
                   "File of two lines, the broker user name and password (not readable by group or others)")
        ->needs(url);
    app.add_option("--mqtt-keepalive", options.keepalive_s, "MQTT keep-alive in seconds (default 30)")
        ->check(CLI::Range(5, 65535))
        ->needs(url);
    app.add_option("--mqtt-metrics", options.metrics_file,
                   "CSV of the variables to publish, NAME[,DEADBAND] (default: every BOOL and numeric variable)")
        ->needs(url);
    app.add_flag("--mqtt-commands", options.commands, "Accept writes through DCMD (off by default)")->needs(url);
}

std::unique_ptr<MqttFrontEnd> make_mqtt_front_end(const MqttOptions &options, HostContext &context)
{
    if (!options.url)
        return nullptr;
    Session &session = context.session;
    Settings settings;
    try {
        settings.broker = parse_broker_url(*options.url);
        if (!options.ca_file.empty() && !settings.broker.tls)
            throw std::invalid_argument("--mqtt-ca needs an mqtts:// URL");
        if (!options.ca_file.empty() && access(options.ca_file.c_str(), R_OK) != 0)
            throw std::invalid_argument("--mqtt-ca " + options.ca_file + ": cannot be read");
        if (!options.credentials_file.empty())
            settings.credentials = read_credentials(options.credentials_file);
        if (options.commands && !settings.credentials)
            throw std::invalid_argument("--mqtt-commands needs --mqtt-credentials: writes are taken only from an "
                                        "authenticated connection");
        settings.group = options.group;
        settings.node = options.node.empty() ? host_name() : options.node;
        settings.device = options.device;
        check_topic_name("--mqtt-group", settings.group);
        check_topic_name("--mqtt-node", settings.node);
        check_topic_name("--mqtt-device", settings.device);
        if (session.variables().size() == 0)
            throw std::invalid_argument("--mqtt needs the variable list, and none is loaded");
        settings.metrics = options.metrics_file.empty() ? default_metrics(session.all_variables())
                                                        : load_metrics_file(options.metrics_file, session.variables());
        if (settings.metrics.empty())
            throw std::invalid_argument("--mqtt: the program has no BOOL or numeric variable to publish");
        const std::size_t birth = MetricTable::largest_birth_bytes(settings.metrics);
        if (birth > kMaxPayloadBytes)
            throw std::invalid_argument("--mqtt: a birth of " + std::to_string(settings.metrics.size()) +
                                        " metrics can take " + std::to_string(birth) +
                                        " bytes, over the 64 KiB bound; name fewer in --mqtt-metrics");
    } catch (const std::invalid_argument &e) {
        throw HostError(ErrorKind::BadInput, e.what());
    }
    settings.keepalive_s = options.keepalive_s;
    settings.commands = options.commands;
    settings.ca_file = options.ca_file;
    if (settings.credentials && !settings.broker.tls && settings.broker.host != "127.0.0.1" &&
        settings.broker.host != "localhost" && settings.broker.host != "::1")
        context.console.error("mqtt: warning: the password travels unencrypted over mqtt:// to " +
                              settings.broker.host + "; mqtts:// protects it");
    init_library_once();
    return std::make_unique<SparkplugEdge>(std::move(settings), context);
}

namespace {

class MqttKind final : public FrontEndKind {
public:
    void register_options(CLI::App &app) override { add_mqtt_options(app, options_); }
    std::unique_ptr<FrontEnd> make(HostContext &context) override { return make_mqtt_front_end(options_, context); }

private:
    MqttOptions options_;
};

} // namespace

std::unique_ptr<FrontEndKind> front_end_kind() { return std::make_unique<MqttKind>(); }

} // namespace plc_host::mqtt
