// SPDX-License-Identifier: Apache-2.0
// mqtt_front_end.cpp - the Sparkplug B edge node over libmosquitto
// (mqtt_front_end.h): its options, the worker thread that turns debug
// buffers into births and data messages, and the commands it takes.
//
// One thread of its own does it all: it reads the subscription, owns the
// metric table, the store and seq, and drives libmosquitto without its
// loop thread (connect, reconnect with backoff, every callback, every
// publish written straight to the non-blocking socket, so a value takes no
// extra thread hop on its way to the broker). The callers of start()/stop(),
// the program's events and the statistics share only atomics and two
// small mutex-held hand-overs with it.
//
// A session with the broker goes: new bdSeq and will, CONNECT (MQTT 5,
// 3.1.1 for a broker without it), SUBSCRIBE to NCMD, DCMD and the primary
// host's STATE, and once every SUBACK is in (and the primary host says it
// is online), NBIRTH, DBIRTH, the stored history, then live data.
#include "host/mqtt/mqtt_front_end.h"

#include "host/frontend/front_end_kind.h"
#include "host/mqtt/command_values.h"
#include "host/mqtt/io_metrics.h"
#include "host/session/alarm_engine.h"
#include "host/mqtt/metric_table.h"
#include "host/mqtt/node_store.h"
#include "host/mqtt/sparkplug_payload.h"
#include "host/mqtt/tls_setup.h"
#include "host/session/status_text.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifndef PLC_HOST_VERSION
#define PLC_HOST_VERSION "unknown"
#endif

namespace plc_host::mqtt {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kQosData = 0;  // NBIRTH, DBIRTH, DDEATH, NDATA, DDATA
constexpr int kQosDeath = 1; // NDEATH, as the will and as the last word
constexpr int kQosSubscribe = 1;
// Messages handed to libmosquitto and not yet written (or, QoS 1,
// acknowledged): past this, data waits in the metric table (newest value
// only) and births wait too, so a broker that reads slowly, or a flood of
// rebirth commands, grows no queue. History takes only the lower half.
constexpr int kMaxUnwritten = 8;
// Stored history goes out in DDATA of at most this many values, one every
// kReplayGap, between the live data.
constexpr std::size_t kReplayBatch = 200;
constexpr auto kReplayGap = 20ms;
constexpr auto kNodeMetricsPeriod = 1s;
// A DBIRTH waits this long for a first value of every metric; those still
// without one then go as null, Quality BAD.
constexpr auto kBirthWaitLimit = 2s;
constexpr auto kRefusalLogPeriod = 60s;
constexpr const char *kRebirth = "Node Control/Rebirth";
constexpr const char *kAfterLoss = "(lost)"; // the attempts after a loss report nothing more
constexpr const char *kTakenOver = "another client connected with this node's id";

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
    Topics(const std::string &group, const std::string &node, const std::string &device,
           const std::string &primary_host)
    {
        const std::string base = "spBv1.0/" + group + "/";
        nbirth = base + "NBIRTH/" + node;
        ndeath = base + "NDEATH/" + node;
        ndata = base + "NDATA/" + node;
        ncmd = base + "NCMD/" + node;
        dbirth = base + "DBIRTH/" + node + "/" + device;
        ddeath = base + "DDEATH/" + node + "/" + device;
        ddata = base + "DDATA/" + node + "/" + device;
        dcmd = base + "DCMD/" + node + "/" + device;
        if (!primary_host.empty())
            state = "spBv1.0/STATE/" + primary_host;
    }
    std::string nbirth, ndeath, ndata, ncmd, dbirth, ddeath, ddata, dcmd, state;
};

// Why a command (or one of its metrics) was not applied; each is counted
// on its own and logged at most once a minute.
enum class Refusal { WritesOff, BadPayload, UnknownMetric, NameAliasMismatch, WrongType, RefusedValue, Count };
constexpr std::array<const char *, static_cast<std::size_t>(Refusal::Count)> kRefusalNames = {
    "writes_off", "bad_payload", "unknown_metric", "name_alias_mismatch", "wrong_type", "refused_value"};

// One line per kind of trouble a minute at most; the lines held back are
// counted into the next one shown, so a flood cannot flood the log.
class RateLimitedLog {
public:
    explicit RateLimitedLog(Console &console) : console_(console) {}
    void line(const std::string &kind, const std::string &text)
    {
        std::lock_guard lock(mutex_);
        Kind &k = kinds_[kind];
        const auto now = Clock::now();
        if (k.shown && now - k.last < kRefusalLogPeriod) {
            ++k.held_back;
            return;
        }
        console_.error(text + (k.held_back ? " (and " + std::to_string(k.held_back) + " more in the last minute)" : ""));
        k.shown = true;
        k.last = now;
        k.held_back = 0;
    }

private:
    struct Kind {
        bool shown = false;
        Clock::time_point last{};
        uint64_t held_back = 0;
    };
    Console &console_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

struct Settings {
    BrokerAddress broker;
    std::optional<Credentials> credentials;
    TlsFiles tls;
    std::string group, node, device, primary_host;
    int keepalive_s = 30;
    bool commands = false;
    std::string metrics_file;
    std::vector<PublishedMetric> metrics;
    uint64_t buffer_bytes = 0;
    std::chrono::milliseconds min_interval{100};
};

uint32_t node_datatype(const NodeMetric &metric)
{
    switch (metric.value.index()) {
    case 0: return 11; // Boolean
    case 1: return 4;  // Int64
    case 2: return 10; // Double
    default: return 12; // String
    }
}

OutValue node_value(const NodeMetric &metric)
{
    if (const bool *b = std::get_if<bool>(&metric.value))
        return *b;
    if (const int64_t *i = std::get_if<int64_t>(&metric.value))
        return static_cast<uint64_t>(*i);
    if (const double *d = std::get_if<double>(&metric.value))
        return *d;
    return std::get<std::string>(metric.value);
}

// The metric set of a program's variable list: the metrics file against
// it, or the defaults. A new build may lack names the file lists: those
// are left out (the caller logs them).
std::vector<PublishedMetric> choose_metrics(const Settings &settings, const VariableList &variables,
                                            const std::vector<const Variable *> &all,
                                            std::vector<std::string> *unknown)
{
    return settings.metrics_file.empty() ? default_metrics(all)
                                         : load_metrics_file(settings.metrics_file, variables, unknown);
}

class SparkplugEdge final : public MqttFrontEnd {
public:
    SparkplugEdge(Settings settings, HostContext &context, std::unique_ptr<TlsContext> tls)
        : context_(context), session_(context.session), console_(context.console), log_(context.console),
          settings_(std::move(settings)),
          topics_(settings_.group, settings_.node, settings_.device, settings_.primary_host), tls_(std::move(tls)),
          table_(std::make_unique<MetricTable>(settings_.metrics, settings_.commands)),
          variables_in_use_(&session_.variables())
    {
        watch(table_->published());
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
        add_node_metrics("Statistics", [this] { return host_metrics(); });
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
                      (settings_.commands ? ", commands accepted" : "") +
                      (settings_.primary_host.empty() ? "" : ", primary host " + settings_.primary_host));
        open_store();
        device_wanted_ = session_.running();
        device_wanted_since_ = Clock::now();
        // The device dies with the program and is born again with each new
        // run (the program slot, the terminal's stop and start); a run on
        // another variable list is a new build.
        listened_variables_ = &session_.variables();
        program_events_ = listen_to_program(context_, [this](const ProgramEvent &event) {
            switch (event.kind) {
            case ProgramEvent::Stopped: program_stopped(); break;
            case ProgramEvent::Started:
                follow_build();
                program_started(event.run_id);
                break;
            case ProgramEvent::NewBuild: follow_build(); break;
            }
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
    void program_started(const std::string &) override { device_request_ = DeviceRequest::Birth; }

    void new_build() override
    {
        std::vector<std::string> unknown;
        std::vector<PublishedMetric> metrics;
        std::string trouble;
        try {
            metrics = choose_metrics(settings_, session_.variables(), session_.all_variables(), &unknown);
            if (MetricTable::largest_birth_bytes(metrics) > kMaxPayloadBytes)
                throw std::invalid_argument("its birth could be over the 64 KiB bound");
        } catch (const std::invalid_argument &e) {
            trouble = e.what();
            metrics.clear();
        }
        for (const std::string &name : unknown)
            console_.error("mqtt: the new build has no variable '" + name + "' (--mqtt-metrics): not published");
        if (!trouble.empty())
            console_.error("mqtt: no metrics for the new build: " + trouble);
        std::lock_guard lock(build_mutex_);
        next_build_ = std::move(metrics);
        next_variables_ = &session_.variables();
    }

    void add_node_metrics(const std::string &group, NodeMetricSource source) override
    {
        std::lock_guard lock(sources_mutex_);
        sources_.emplace_back(group, std::move(source));
    }

    nlohmann::json status() const override
    {
        nlohmann::json refusals = nlohmann::json::object();
        for (std::size_t i = 0; i < kRefusalNames.size(); ++i)
            refusals[kRefusalNames[i]] = refused_commands_[i].load();
        nlohmann::json json = {{"broker", endpoint()},
                               {"connected", connected_.load()},
                               {"born", born_.load()},
                               {"messages_sent", sent_.load()},
                               {"reconnects", reconnects_.load()},
                               {"refused_connects", refused_.load()},
                               {"commands_applied", commands_applied_.load()},
                               {"commands_refused", refusals},
                               {"bdSeq", bdseq_.load()},
                               {"store",
                                {{"bound_bytes", settings_.buffer_bytes},
                                 {"held", store_held_.load()},
                                 {"held_bytes", store_bytes_.load()},
                                 {"dropped", store_dropped_.load()},
                                 {"replayed", replayed_.load()}}}};
        if (!settings_.primary_host.empty())
            json["primary_host"] = {{"id", settings_.primary_host},
                                    {"online", host_online_.load()},
                                    {"stale_states_ignored", stale_states_.load()},
                                    {"state_timestamp", state_seen_ ? nlohmann::json(state_timestamp_.load())
                                                                    : nlohmann::json(nullptr)}};
        return json;
    }

private:
    enum class DeviceRequest { None, Death, Birth };

    std::string endpoint() const
    {
        const std::string &host = settings_.broker.host;
        return std::string(settings_.broker.tls ? "mqtts://" : "mqtt://") +
               (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(settings_.broker.port);
    }
    std::string error_text(int rc) const
    {
        if (rc == MOSQ_ERR_TLS && tls_) {
            const std::string failure = tls_->failure();
            if (!failure.empty())
                return failure;
        }
        return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    }

    void watch(const std::vector<PublishedMetric> &metrics)
    {
        auto lease = session_.open_lease("mqtt", metrics.size());
        for (const PublishedMetric &chosen : metrics)
            lease->watch(*chosen.variable);
        lease_ = std::move(lease);
    }

    // On the slot's thread, at its events: the program now runs on a
    // variable list other than the last one seen (a load, a rollback, or a
    // new build that failed and gave way to the old one again).
    void follow_build()
    {
        const VariableList *now = &session_.variables();
        if (now == listened_variables_)
            return;
        listened_variables_ = now;
        new_build();
    }

    void open_store()
    {
        // The session has made the retain directory the working directory.
        try {
            store_ = std::make_unique<NodeStore>("mqtt_node.sqlite3", settings_.buffer_bytes);
            publish_store_figures();
            if (store_->held())
                console_.info("mqtt: " + std::to_string(store_->held()) + " stored values to send once born");
        } catch (const std::exception &e) {
            console_.error(std::string(e.what()) + "; bdSeq starts at 0 and nothing is stored while offline");
        }
    }

    void configure_client()
    {
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto *, void *self, int rc, int, const mosquitto_property *) {
            static_cast<SparkplugEdge *>(self)->on_connect(rc);
        });
        mosquitto_disconnect_v5_callback_set(mosq_, [](mosquitto *, void *self, int rc, const mosquitto_property *) {
            static_cast<SparkplugEdge *>(self)->on_disconnect(rc);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<SparkplugEdge *>(self)->on_message(*message);
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int mid) {
            static_cast<SparkplugEdge *>(self)->on_published(mid);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int mid, int, const int *) {
            static_cast<SparkplugEdge *>(self)->pending_subscriptions_.erase(mid);
        });
        mosquitto_log_callback_set(mosq_, [](mosquitto *, void *self, int level, const char *text) {
            auto *edge = static_cast<SparkplugEdge *>(self);
            if (edge->tls_ && level == MOSQ_LOG_ERR && text && std::strstr(text, "OpenSSL"))
                edge->tls_->library_said(text);
        });
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // Small messages go out at once, not held back for the previous one's ACK.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (settings_.credentials)
            mosquitto_username_pw_set(mosq_, settings_.credentials->user.c_str(),
                                      settings_.credentials->password.c_str());
        if (tls_) {
            mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_->get());
            mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        }
    }

    // --- connecting ---

    // Each CONNECT carries the next bdSeq in its will; the NBIRTH of that
    // connection repeats it. An attempt that never got its CONNECT to a
    // broker (no answer at all) leaves the count where it was.
    void begin_connect(bool first)
    {
        uint64_t bdseq = bdseq_;
        if (first || connect_answered_) {
            std::optional<uint64_t> last = last_bdseq_;
            try {
                if (store_)
                    last = store_->last_bdseq();
            } catch (const std::exception &e) {
                log_.line("store", e.what());
            }
            bdseq = last ? (*last + 1) % 256 : 0;
        }
        connect_answered_ = false;
        bdseq_ = bdseq;
        const std::vector<uint8_t> payload = node_death(bdseq);
        mosquitto_will_set(mosq_, topics_.ndeath.c_str(), static_cast<int>(payload.size()), payload.data(), kQosDeath,
                           false);
        if (tls_)
            tls_->reset_failure();
        loss_reported_ = false;
        refused_this_attempt_ = false;
        const int rc = first ? mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                                       settings_.keepalive_s)
                             : mosquitto_reconnect_async(mosq_);
        if (rc != MOSQ_ERR_SUCCESS)
            cannot_reach(rc);
    }

    // One line per loss: the attempts after it say something only when
    // their reason changes.
    void cannot_reach(int rc)
    {
        const std::string why = error_text(rc);
        report_deferred_loss(false);
        const bool after_loss = last_failure_ == kAfterLoss;
        if (!loss_reported_ && !refused_this_attempt_ && !after_loss && why != last_failure_)
            console_.error("mqtt: cannot reach " + endpoint() + " (" + why + "); retrying in " +
                           std::to_string(backoff_.count()) + " s, and on");
        if (!after_loss)
            last_failure_ = why;
        schedule_reconnect(backoff_);
        backoff_ = std::min(backoff_ * 2, std::chrono::seconds(30));
    }

    void schedule_reconnect(std::chrono::seconds after) { reconnect_at_ = Clock::now() + after; }

    // --- libmosquitto's callbacks (on the worker thread, inside mosquitto_loop) ---

    void on_connect(int rc)
    {
        // The broker has had this bdSeq: the next CONNECT takes the next one.
        connect_answered_ = true;
        last_bdseq_ = bdseq_.load();
        if (store_) {
            try {
                store_->save_bdseq(bdseq_);
            } catch (const std::exception &e) {
                log_.line("store", e.what());
            }
        }
        if (rc != 0) {
            if (protocol_ == MQTT_PROTOCOL_V5 &&
                (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
                protocol_ = MQTT_PROTOCOL_V311; // a broker without MQTT 5
                mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
                refused_this_attempt_ = true;
                retry_at_once_ = true;
                return;
            }
            ++refused_;
            refused_this_attempt_ = true;
            report_deferred_loss(false);
            console_.error("mqtt: " + endpoint() + " refused the connection: " +
                           (protocol_ == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)) +
                           "; retrying");
            return;
        }
        report_deferred_loss(true);
        if (ever_connected_.exchange(true))
            ++reconnects_;
        backoff_ = 1s;
        last_failure_.clear();
        pending_subscriptions_.clear();
        subscribe(topics_.ncmd);
        subscribe(topics_.dcmd);
        if (!topics_.state.empty())
            subscribe(topics_.state);
        unwritten_ = 0;
        born_ = false;
        device_born_ = false;
        host_went_offline_ = false;
        // Each session waits for a STATE of its own (the retained one
        // comes with the subscription).
        host_online_ = false;
        connected_ = true;
        console_.info("mqtt: connected to " + endpoint() + " (bdSeq " + std::to_string(bdseq_.load()) + ")");
    }

    void subscribe(const std::string &topic)
    {
        int mid = 0;
        if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), kQosSubscribe) == MOSQ_ERR_SUCCESS)
            pending_subscriptions_.insert(mid);
    }

    void on_disconnect(int rc)
    {
        if (rc == MQTT_RC_SESSION_TAKEN_OVER)
            connection_lost(kTakenOver, rc);
        else if (rc != 0)
            connection_lost(protocol_ == MQTT_PROTOCOL_V5 && rc >= 128 ? mosquitto_reason_string(rc) : error_text(rc),
                            rc);
        else
            connected_ = false;
    }

    // One line per loss, whichever of the library's paths reports it. A
    // broker that closes the connection and takes the next one at once is
    // still up: it closed this one because another client connected with
    // the same client id (an MQTT 3.1.1 broker says nothing more), so the
    // line waits for that next attempt.
    void connection_lost(const std::string &why, int rc)
    {
        const bool was_connected = connected_.exchange(false);
        born_ = false;
        if (!was_connected || stopping_ || loss_reported_)
            return;
        loss_reported_ = true;
        last_failure_ = kAfterLoss;
        if (rc == MOSQ_ERR_CONN_LOST) {
            deferred_loss_ = why;
            retry_at_once_ = true;
            return;
        }
        console_.error("mqtt: connection to " + endpoint() + " lost (" + why + "); reconnecting");
    }

    // The loss line held back for the attempt after it: taken_over when
    // that attempt was accepted at once.
    void report_deferred_loss(bool taken_over)
    {
        if (!deferred_loss_)
            return;
        console_.error("mqtt: connection to " + endpoint() + " lost (" + (taken_over ? kTakenOver : *deferred_loss_) +
                       "); reconnecting");
        deferred_loss_.reset();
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
        if (!topics_.state.empty() && topic == topics_.state) {
            host_state(message);
            return;
        }
        if (topic != topics_.ncmd && topic != topics_.dcmd)
            return;
        const char *kind = topic == topics_.ncmd ? "NCMD" : "DCMD";
        const auto payload = decode_payload(message.payload, static_cast<std::size_t>(std::max(message.payloadlen, 0)));
        if (!payload) {
            refuse(Refusal::BadPayload, std::string(kind) + " ignored: not a Sparkplug B payload (or over 64 KiB)");
            return;
        }
        if (topic == topics_.ncmd)
            node_command(*payload);
        else
            device_command(*payload);
    }

    // The primary host's STATE: {"online": BOOL, "timestamp": MS}. One
    // older than the last one seen (a stale retained message, an old will)
    // is not believed.
    void host_state(const mosquitto_message &message)
    {
        const char *data = static_cast<const char *>(message.payload);
        const std::size_t size = data ? static_cast<std::size_t>(std::max(message.payloadlen, 0)) : 0;
        // A STATE is a few dozen bytes: anything past 4 KiB is not one.
        const auto state = size > 0 && size <= 4096 ? nlohmann::json::parse(data, data + size, nullptr, false)
                                                    : nlohmann::json();
        if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean() ||
            !state.contains("timestamp") || !state["timestamp"].is_number_unsigned()) {
            log_.line("state", "mqtt: STATE of " + settings_.primary_host +
                                   " ignored: not {\"online\": true|false, \"timestamp\": MS}");
            return;
        }
        const bool online = state["online"].get<bool>();
        const uint64_t timestamp = state["timestamp"].get<uint64_t>();
        if (state_seen_ && timestamp < state_timestamp_) {
            ++stale_states_;
            log_.line("stale state", "mqtt: STATE of " + settings_.primary_host + " older than the last one seen: ignored");
            return;
        }
        state_seen_ = true;
        state_timestamp_ = timestamp;
        if (online == host_online_)
            return;
        host_online_ = online;
        console_.info("mqtt: primary host " + settings_.primary_host + (online ? " online" : " offline"));
        if (!online && born_)
            host_went_offline_ = true;
    }

    void refuse(Refusal why, const std::string &text)
    {
        ++refused_commands_[static_cast<std::size_t>(why)];
        log_.line(kRefusalNames[static_cast<std::size_t>(why)], "mqtt: " + text);
    }

    void node_command(const InPayload &payload)
    {
        for (const InMetric &metric : payload.metrics) {
            if (metric.name == kRebirth && std::holds_alternative<bool>(metric.value)) {
                if (std::get<bool>(metric.value) && born_)
                    rebirth_wanted_ = true;
            } else {
                refuse(Refusal::UnknownMetric, "NCMD metric " + describe(metric) + " ignored: only " + kRebirth +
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
        std::optional<std::pair<Refusal, std::string>> refusal;
        for (const InMetric &metric : payload.metrics) {
            const PublishedMetric *chosen = nullptr;
            const auto problem = resolve(metric, chosen);
            if (chosen)
                answered.push_back(chosen->variable->index);
            if (problem) {
                refusal = refusal.value_or(*problem);
                continue;
            }
            std::string why;
            const auto text = command_text(*chosen->variable, metric, why);
            if (!text) {
                refusal = refusal.value_or(std::pair{Refusal::WrongType, chosen->variable->name + ": " + why});
                continue;
            }
            writes.emplace_back(chosen->variable->name, *text);
        }
        if (!refusal && writes.empty())
            refusal = {Refusal::UnknownMetric, "no metric"};
        if (!refusal && !settings_.commands)
            refusal = {Refusal::WritesOff, "writes are off (start with --mqtt-commands to accept them)"};
        if (!refusal) {
            const std::string why = write(writes);
            if (!why.empty())
                refusal = {Refusal::RefusedValue, why};
        }
        uint64_t answer_from = 0;
        if (!refusal) {
            ++commands_applied_;
            // Staged now, applied at the reader's next buffer, in the cell
            // for the cycle after: the buffer after that shows it.
            const SnapshotPtr latest = session_.latest();
            answer_from = (latest ? latest->sequence : 0) + 3;
        } else {
            refuse(refusal->first, "DCMD ignored: " + refusal->second);
        }
        std::lock_guard lock(resend_mutex_);
        for (const uint32_t alias : answered)
            resend_[alias] = std::max(resend_[alias], answer_from);
    }

    // The published metric a command names (by name, alias or both, which
    // must then agree); chosen is set whenever one is named, so that it is
    // answered even when refused.
    std::optional<std::pair<Refusal, std::string>> resolve(const InMetric &metric, const PublishedMetric *&chosen) const
    {
        const VariableList &variables = *variables_in_use_;
        const PublishedMetric *by_name =
            metric.name ? table_->find(metric.name, std::nullopt, variables) : nullptr;
        const PublishedMetric *by_alias = metric.alias ? table_->find(std::nullopt, metric.alias, variables) : nullptr;
        chosen = metric.name ? by_name : by_alias;
        if (!chosen)
            return std::pair{Refusal::UnknownMetric, "unknown metric " + describe(metric)};
        if (metric.name && metric.alias && by_alias != by_name)
            return std::pair{Refusal::NameAliasMismatch, "metric " + describe(metric) + " with alias " +
                                                             std::to_string(*metric.alias) + ", which is not its own"};
        return std::nullopt;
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
        begin_connect(true);
        while (!stopping_) {
            // Buffers come every cycle while the program runs; without them
            // the network is still served every 50 ms (10 ms while history
            // waits to go out).
            const SnapshotPtr snapshot = subscription_->next(replaying() ? 10ms : 50ms);
            if (snapshot)
                table_->update(*snapshot);
            take_new_build();
            take_resends(snapshot ? snapshot->sequence : 0);
            publish_due(); // first: the new values go out before anything else is done
            // Once the session has stopped, the socket is what waits.
            serve_network(!snapshot && subscription_->stopped() ? 50 : 0);
        }
        say_last_words();
    }

    // A new metric set: the device dies (when born) and comes back with it
    // at the next start.
    void take_new_build()
    {
        std::optional<std::vector<PublishedMetric>> metrics;
        const VariableList *variables = nullptr;
        {
            std::lock_guard lock(build_mutex_);
            metrics.swap(next_build_);
            variables = next_variables_;
        }
        if (!metrics)
            return;
        device_death();
        table_ = std::make_unique<MetricTable>(std::move(*metrics), settings_.commands);
        table_baseline_ = false;
        variables_in_use_ = variables;
        watch(table_->published());
        std::lock_guard lock(resend_mutex_);
        resend_.clear();
    }

    void serve_network(int wait_ms)
    {
        if (reconnect_at_ || retry_at_once_) {
            if (!retry_at_once_ && Clock::now() < *reconnect_at_) {
                if (wait_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                return;
            }
            reconnect_at_.reset();
            retry_at_once_ = false;
            begin_connect(false);
            return;
        }
        const int rc = mosquitto_loop(mosq_, wait_ms, 1);
        if (rc == MOSQ_ERR_SUCCESS && !retry_at_once_)
            return;
        if (retry_at_once_)
            return;
        if (connected_)
            connection_lost(error_text(rc), rc); // a loss the library reports only here
        if (retry_at_once_)
            return;
        cannot_reach(rc);
    }

    void take_resends(uint64_t sequence)
    {
        std::lock_guard lock(resend_mutex_);
        for (auto entry = resend_.begin(); entry != resend_.end();) {
            if (entry->second > sequence) {
                ++entry;
                continue;
            }
            table_->resend(entry->first);
            entry = resend_.erase(entry);
        }
    }

    bool replaying() const { return born_ && device_born_ && store_held_ > 0; }

    void publish_due()
    {
        take_device_request();
        if (!born_) {
            keep_offline();
            if (connected_ && ready_for_births())
                publish_births();
            return;
        }
        if (host_went_offline_.exchange(false)) {
            host_offline();
            return;
        }
        if (unwritten_ >= kMaxUnwritten)
            return;
        if (rebirth_wanted_.exchange(false)) {
            publish_births();
            return;
        }
        if (device_may_be_born())
            publish_device_birth();
        if (device_wanted_ && !device_born_)
            return; // no data of any kind between NBIRTH and its DBIRTH
        if (!still_connected())
            return;
        publish_data();
        publish_node_data();
        replay_history();
    }

    // A broker that has closed the connection (stopped, restarted) has
    // sent its FIN already: read it before data goes into a socket whose
    // peer is gone, so that those changes go to the store instead.
    bool still_connected()
    {
        if (!device_born_ || (!table_->any_pending() && !replaying()))
            return true;
        const int rc = mosquitto_loop_read(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS && connected_)
            connection_lost(error_text(rc), rc);
        return connected_;
    }

    void take_device_request()
    {
        switch (device_request_.exchange(DeviceRequest::None)) {
        case DeviceRequest::Death:
            device_death();
            device_wanted_ = false;
            break;
        case DeviceRequest::Birth:
            device_death(); // a new run: the old one's device ends first
            device_wanted_ = true;
            device_wanted_since_ = Clock::now();
            break;
        case DeviceRequest::None: break;
        }
    }

    void device_death()
    {
        if (born_ && device_born_)
            publish(topics_.ddeath, encode_payload(now_ms(), next_seq(), {}));
        device_born_ = false;
    }

    bool ready_for_births() const
    {
        return pending_subscriptions_.empty() && (settings_.primary_host.empty() || host_online_);
    }

    // While the node cannot publish, the changes go to the store, at the
    // pace data messages would have had (without a store the table keeps
    // the newest value of each, for the births).
    void keep_offline()
    {
        if (!store_ || settings_.buffer_bytes == 0 || !device_wanted_ || !table_->any_pending() ||
            Clock::now() - last_data_ < settings_.min_interval)
            return;
        // Kept only while the node is held back (the broker away, the
        // primary host offline), not while a connect or its SUBACKs are
        // simply under way.
        const bool held_back = connected_ ? !settings_.primary_host.empty() && !host_online_ : !last_failure_.empty();
        if (!held_back)
            return;
        if (!table_->complete())
            return; // the first values of a run: the birth will carry them
        if (!table_baseline_) {
            // What changes from here on is kept; the values so far go in the birth.
            table_->birth();
            table_baseline_ = true;
            return;
        }
        last_data_ = Clock::now();
        std::vector<StoredValue> values;
        for (const MetricChange &change : table_->changes())
            values.push_back({0, change.metric->variable->name, change.metric->variable->kind, change.value,
                              change.timestamp_ms});
        try {
            store_->keep(values);
        } catch (const std::exception &e) {
            log_.line("store", std::string(e.what()) + ": values lost");
        }
        publish_store_figures();
    }

    void publish_store_figures()
    {
        store_held_ = store_->held();
        store_bytes_ = store_->held_bytes();
        store_dropped_ = store_->dropped();
    }

    void publish_births()
    {
        seq_ = 0;
        const uint64_t now = now_ms();
        const std::string bdseq = "bdSeq", rebirth = kRebirth;
        std::vector<OutMetric> node{{&bdseq, std::nullopt, 4, now, uint64_t{bdseq_}},
                                    {&rebirth, std::nullopt, 11, now, false}};
        const std::vector<NodeMetric> properties = host_properties();
        node_metrics_sent_ = node_metrics();
        for (const auto list : {std::cref(properties), std::cref(node_metrics_sent_)})
            for (const NodeMetric &metric : list.get())
                node.push_back({&metric.name, std::nullopt, node_datatype(metric), now, node_value(metric)});
        last_node_metrics_ = Clock::now();
        born_ = true;
        device_born_ = false;
        publish(topics_.nbirth, encode_payload(now, 0, node));
        if (device_may_be_born())
            publish_device_birth();
    }

    bool device_may_be_born() const
    {
        return device_wanted_ && !device_born_ && !table_->published().empty() &&
               (table_->complete() || Clock::now() - device_wanted_since_ >= kBirthWaitLimit);
    }

    void publish_device_birth()
    {
        table_baseline_ = true;
        publish(topics_.dbirth, encode_payload(now_ms(), next_seq(), table_->birth()));
        device_born_ = true;
        last_data_ = Clock::now();
    }

    void publish_data()
    {
        if (!device_born_ || !table_->any_pending() || Clock::now() - last_data_ < settings_.min_interval)
            return;
        last_data_ = Clock::now();
        std::vector<OutMetric> metrics;
        for (const MetricChange &change : table_->changes())
            metrics.push_back(MetricTable::data_metric(change, false));
        publish(topics_.ddata, encode_payload(now_ms(), next_seq(), metrics));
    }

    // Node metrics by exception, once a second at most; a new name needs
    // a new NBIRTH.
    void publish_node_data()
    {
        if (Clock::now() - last_node_metrics_ < kNodeMetricsPeriod)
            return;
        last_node_metrics_ = Clock::now();
        std::vector<NodeMetric> now = node_metrics();
        if (now.size() != node_metrics_sent_.size()) {
            rebirth_wanted_ = true;
            return;
        }
        std::vector<OutMetric> changed;
        const uint64_t ms = now_ms();
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].name != node_metrics_sent_[i].name) {
                rebirth_wanted_ = true;
                return;
            }
            if (now[i].value != node_metrics_sent_[i].value)
                changed.push_back({&now[i].name, std::nullopt, std::nullopt, ms, node_value(now[i])});
        }
        if (!changed.empty())
            publish(topics_.ndata, encode_payload(ms, next_seq(), changed));
        node_metrics_sent_ = std::move(now);
    }

    // The oldest stored values as historical DDATA of the current metrics,
    // one batch every kReplayGap while the live data leaves room; values of
    // metrics this birth has not (an older build) are dropped.
    void replay_history()
    {
        if (!replaying() || unwritten_ >= kMaxUnwritten / 2 || Clock::now() < next_replay_)
            return;
        next_replay_ = Clock::now() + kReplayGap;
        int64_t last_id = 0;
        std::vector<StoredValue> values;
        try {
            values = store_->oldest(kReplayBatch, last_id);
        } catch (const std::exception &e) {
            log_.line("store", e.what());
            return;
        }
        std::vector<MetricChange> changes;
        const VariableList &variables = *variables_in_use_;
        for (StoredValue &value : values) {
            const PublishedMetric *metric = table_->find(value.name, std::nullopt, variables);
            if (metric && metric->variable->kind == value.kind)
                changes.push_back({metric, std::move(value.value), value.timestamp_ms});
        }
        if (changes.empty()) {
            forget_replayed(last_id);
            return;
        }
        std::vector<OutMetric> metrics;
        for (const MetricChange &change : changes)
            metrics.push_back(MetricTable::data_metric(change, true));
        // QoS 0, as all data: once the library has it, it is as sent as it
        // will ever be.
        if (publish(topics_.ddata, encode_payload(now_ms(), next_seq(), metrics))) {
            forget_replayed(last_id);
            replayed_ += changes.size();
        }
    }

    void forget_replayed(int64_t last_id)
    {
        if (last_id == 0)
            return;
        try {
            store_->forget_through(last_id);
        } catch (const std::exception &e) {
            log_.line("store", e.what());
        }
        publish_store_figures();
    }

    // The primary host went offline: NDEATH at once, disconnect, and start
    // over (a new connect, births once the host is back).
    void host_offline()
    {
        send_last_words(false);
        schedule_reconnect(0s);
    }

    // A failed publish (the connection just went) needs nothing more: the
    // births of the next connection carry every newest value.
    bool publish(const std::string &topic, const std::vector<uint8_t> &payload)
    {
        ++unwritten_; // before: the library may report it done within the call
        const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                         kQosData, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            --unwritten_;
            return false;
        }
        ++sent_;
        return true;
    }

    uint64_t next_seq() { return seq_ = (seq_ + 1) % 256; }

    std::vector<uint8_t> node_death(uint64_t bdseq) const
    {
        const std::string name = "bdSeq";
        return encode_payload(now_ms(), std::nullopt, {{&name, std::nullopt, 4, now_ms(), bdseq}});
    }

    // --- node metrics ---

    static std::vector<NodeMetric> host_properties()
    {
        utsname os{};
        uname(&os);
        return {{"Properties/Software", std::string("plc-host")},
                {"Properties/Version", std::string(PLC_HOST_VERSION)},
                {"Properties/OS", std::string(os.sysname)},
                {"Properties/OS Version", std::string(os.release)},
                {"Properties/Hardware", std::string(os.machine)}};
    }

    std::vector<NodeMetric> host_metrics() const
    {
        const StatsSnapshot stats = session_.stats();
        return {{"Statistics/Program Running", session_.running()},
                {"Statistics/Lost Cycles", stats.lost_cycles},
                {"Statistics/Base Period ms", stats.base_period_ms},
                {"Statistics/Longest Cycle Interval ms", stats.interval_max_ms},
                {"Statistics/Retain", std::string(retain_status_text(stats.retain))}};
    }

    std::vector<NodeMetric> node_metrics()
    {
        std::vector<std::pair<std::string, NodeMetricSource>> sources;
        {
            std::lock_guard lock(sources_mutex_);
            sources = sources_;
        }
        std::vector<NodeMetric> metrics;
        for (const auto &[group, source] : sources) {
            try {
                for (NodeMetric &metric : source())
                    metrics.push_back(std::move(metric));
            } catch (const std::exception &e) {
                log_.line("node metrics " + group, "mqtt: node metrics of " + group + ": " + e.what());
            }
        }
        return metrics;
    }

    // --- stop ---

    // DDEATH and NDEATH (MQTT 3.1.1: a clean disconnect sends no will),
    // waited for until the broker has them; a broker that does not answer
    // costs the stop two seconds at most.
    void say_last_words() { send_last_words(true); }

    void send_last_words(bool device_too)
    {
        if (connected_) {
            if (device_too && born_ && device_born_)
                send_last_word(topics_.ddeath, encode_payload(now_ms(), next_seq(), {}), kQosData);
            if (born_)
                send_last_word(topics_.ndeath, node_death(bdseq_), kQosDeath);
            const auto deadline = Clock::now() + 2s;
            while (!last_words_.empty() && connected_ && Clock::now() < deadline)
                if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
                    break;
        }
        last_words_.clear();
        connected_ = false;
        born_ = false;
        device_born_ = false;
        // MQTT 5: "disconnect with will message", as Sparkplug B asks.
        if (protocol_ == MQTT_PROTOCOL_V5)
            mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        else
            mosquitto_disconnect(mosq_);
        loss_reported_ = true;
    }

    void send_last_word(const std::string &topic, const std::vector<uint8_t> &payload, int qos)
    {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                              false) != MOSQ_ERR_SUCCESS)
            return;
        ++sent_;
        // QoS 0 is done once written (the library may say so within the
        // call); only the NDEATH's acknowledgement is waited for.
        if (qos > 0)
            last_words_.insert(mid);
    }

    HostContext &context_;
    Session &session_;
    Console &console_;
    RateLimitedLog log_;
    const Settings settings_;
    const Topics topics_;
    std::unique_ptr<TlsContext> tls_;
    std::unique_ptr<MetricTable> table_;        // worker thread (after start)
    const VariableList *variables_in_use_;      // the list the table was made from
    std::shared_ptr<Subscription> subscription_;
    std::unique_ptr<WatchLease> lease_;
    std::unique_ptr<NodeStore> store_;
    mosquitto *mosq_ = nullptr;
    ProgramListening program_events_; // from start() to stop()
    const VariableList *listened_variables_ = nullptr; // the program events' thread
    std::thread worker_;

    // Worker thread only.
    std::chrono::seconds backoff_{1};
    std::optional<Clock::time_point> reconnect_at_;
    std::set<int> last_words_;
    std::set<int> pending_subscriptions_;
    bool refused_this_attempt_ = false;
    bool loss_reported_ = false;
    std::string last_failure_;    // of the attempts since the last connection
    std::optional<std::string> deferred_loss_;
    bool retry_at_once_ = false;
    int protocol_ = MQTT_PROTOCOL_V5;
    bool device_wanted_ = false;  // the program runs: its device should be born
    bool device_born_ = false;    // DBIRTH sent in this session, no DDEATH since
    bool table_baseline_ = false; // the table's values went in a birth (or were taken as sent)
    Clock::time_point device_wanted_since_{};
    Clock::time_point last_data_{};
    Clock::time_point last_node_metrics_{};
    Clock::time_point next_replay_{};
    std::vector<NodeMetric> node_metrics_sent_;
    std::optional<uint64_t> last_bdseq_; // without a store
    bool connect_answered_ = false;
    uint64_t seq_ = 0;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> born_{false};
    std::atomic<bool> ever_connected_{false};
    std::atomic<bool> rebirth_wanted_{false};
    std::atomic<bool> host_online_{false};
    std::atomic<bool> host_went_offline_{false};
    std::atomic<bool> state_seen_{false};
    std::atomic<uint64_t> state_timestamp_{0};
    std::atomic<uint64_t> stale_states_{0};
    std::atomic<DeviceRequest> device_request_{DeviceRequest::None};
    std::atomic<uint64_t> bdseq_{0};
    std::atomic<int> unwritten_{0};

    std::atomic<uint64_t> sent_{0}, reconnects_{0}, refused_{0}, commands_applied_{0};
    std::array<std::atomic<uint64_t>, kRefusalNames.size()> refused_commands_{};
    std::atomic<uint64_t> store_held_{0}, store_bytes_{0}, store_dropped_{0}, replayed_{0};

    // A new build's metric set, from the program's event to the worker.
    std::mutex build_mutex_;
    std::optional<std::vector<PublishedMetric>> next_build_;
    const VariableList *next_variables_ = nullptr;
    std::mutex sources_mutex_;
    std::vector<std::pair<std::string, NodeMetricSource>> sources_;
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

// Each value named in plain words for --help and the manual page (the
// options the application does not name itself).
void add_mqtt_options(CLI::App &app, MqttOptions &options)
{
    auto *url = app.add_option("--mqtt", options.url,
                               "Report to an MQTT broker as a Sparkplug B edge node: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    app.add_option("--mqtt-ca", options.ca_file, "CA certificates file for mqtts:// (default: the system's)")->needs(url);
    auto *cert = app.add_option("--mqtt-cert", options.cert_file, "Client certificate (PEM) for mqtts://")
                     ->type_name("PATH")
                     ->needs(url);
    auto *key = app.add_option("--mqtt-key", options.key_file, "Private key (PEM) of --mqtt-cert")
                    ->type_name("PATH")
                    ->needs(url);
    cert->needs(key);
    key->needs(cert);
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
                   "CSV of the variables to publish, NAME[,DEADBAND[,UNIT[,DESCRIPTION]]] (default: the program's "
                   "own BOOL and numeric variables)")
        ->needs(url);
    app.add_flag("--mqtt-commands", options.commands, "Accept writes through DCMD (off by default)")->needs(url);
    app.add_option("--mqtt-primary-host", options.primary_host,
                   "Sparkplug host id of the primary host application: births only while it is online")
        ->type_name("ID")
        ->needs(url);
    app.add_option("--mqtt-buffer", options.buffer_bytes,
                   "Store for changes while offline, on disk in the retain directory (default 16MiB; 0: none)")
        ->transform(CLI::AsSizeValue(false))
        ->type_name("SIZE")
        ->needs(url);
    app.add_option("--mqtt-min-interval", options.min_interval_ms,
                   "Milliseconds between two data messages; changes in between are merged (default 100)")
        ->check(CLI::Range(0, 60000))
        ->type_name("MS")
        ->needs(url);
}

namespace {

// The other front ends' and the core's states a fleet wants to see as node
// metrics: each field I/O device's connection (empty without --io) and each
// alarm's states (empty without --alarms).
void add_host_node_metrics(MqttFrontEnd &edge, const Session &session)
{
    edge.add_node_metrics("IO", [&session] {
        std::vector<NodeMetric> metrics;
        for (auto &[name, online] : io_device_states(session.stats()))
            metrics.push_back({std::move(name), online});
        return metrics;
    });
    edge.add_node_metrics("Alarms", [&session] {
        std::vector<NodeMetric> metrics;
        for (auto &alarm : alarm_metrics(session))
            metrics.push_back({std::move(alarm.name), alarm.value});
        return metrics;
    });
}

} // namespace

std::unique_ptr<MqttFrontEnd> make_mqtt_front_end(const MqttOptions &options, HostContext &context)
{
    if (!options.url)
        return nullptr;
    Session &session = context.session;
    Settings settings;
    std::unique_ptr<TlsContext> tls;
    try {
        settings.broker = parse_broker_url(*options.url);
        const bool tls_files = !options.ca_file.empty() || !options.cert_file.empty();
        if (tls_files && !settings.broker.tls)
            throw std::invalid_argument(std::string(options.ca_file.empty() ? "--mqtt-cert" : "--mqtt-ca") +
                                        " needs an mqtts:// URL");
        if (!options.credentials_file.empty())
            settings.credentials = read_credentials(options.credentials_file);
        if (options.commands && !settings.credentials && options.cert_file.empty())
            throw std::invalid_argument("--mqtt-commands needs --mqtt-credentials (or --mqtt-cert): writes are taken "
                                        "only from an authenticated connection");
        settings.group = options.group;
        settings.node = options.node ? *options.node : host_name();
        settings.device = options.device;
        settings.primary_host = options.primary_host.value_or("");
        check_topic_name("--mqtt-group", settings.group);
        check_topic_name("--mqtt-node", settings.node);
        check_topic_name("--mqtt-device", settings.device);
        if (options.primary_host)
            check_topic_name("--mqtt-primary-host", settings.primary_host);
        if (session.variables().size() == 0)
            throw std::invalid_argument("--mqtt needs the variable list, and none is loaded");
        settings.metrics_file = options.metrics_file;
        settings.metrics = choose_metrics(settings, session.variables(), session.all_variables(), nullptr);
        if (settings.metrics.empty())
            throw std::invalid_argument("--mqtt: the program has no BOOL or numeric variable to publish");
        const std::size_t birth = MetricTable::largest_birth_bytes(settings.metrics);
        if (birth > kMaxPayloadBytes)
            throw std::invalid_argument("--mqtt: a birth of " + std::to_string(settings.metrics.size()) +
                                        " metrics can take " + std::to_string(birth) +
                                        " bytes, over the 64 KiB bound; name fewer in --mqtt-metrics");
        settings.tls = {options.ca_file, options.cert_file, options.key_file};
        if (settings.broker.tls)
            tls = std::make_unique<TlsContext>(settings.tls, settings.broker.host);
    } catch (const std::invalid_argument &e) {
        throw HostError(ErrorKind::BadInput, e.what());
    }
    settings.keepalive_s = options.keepalive_s;
    settings.commands = options.commands;
    settings.buffer_bytes = options.buffer_bytes;
    settings.min_interval = std::chrono::milliseconds(options.min_interval_ms);
    if (settings.credentials && !settings.broker.tls && settings.broker.host != "127.0.0.1" &&
        settings.broker.host != "localhost" && settings.broker.host != "::1")
        context.console.error("mqtt: warning: the password travels unencrypted over mqtt:// to " +
                              settings.broker.host + "; mqtts:// protects it");
    init_library_once();
    auto edge = std::make_unique<SparkplugEdge>(std::move(settings), context, std::move(tls));
    add_host_node_metrics(*edge, context.session);
    return edge;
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
