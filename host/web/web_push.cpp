// SPDX-License-Identifier: Apache-2.0
// web_push.cpp - the push stream's hub thread and the clients' bounded
// queues.
#include "host/web/web_push.h"

#include "host/web/web_alarms.h"
#include "host/web/web_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace plc_host::web {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Limits one round's share per log level, and of alarm events. What is left waits for later
// rounds, because the positions advance just past what was published.
constexpr std::size_t kLogPerRound = 32;
constexpr auto kStatsInterval = std::chrono::seconds(1);

} // namespace

// The blank line at the end is what closes an event in the SSE format. The dump has no indentation
// and JSON escapes line breaks inside strings, so the data stays on a single "data:" line. data
// must be an object, as "run" is added to it.
EventText PushHub::event(const char *name, json data) const
{
    data["run"] = run_;
    return std::make_shared<const std::string>(std::string("event: ") + name + "\ndata: " +
                                               data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
}

// Leaves a note for the hub thread instead of changing run_, which that thread reads without a
// lock. If two runs start between rounds, the later one replaces the earlier.
void PushHub::program_started(const std::string &run)
{
    std::lock_guard lock(mutex_);
    started_run_ = run;
}

void PushHub::follow_run()
{
    std::optional<std::string> run;
    {
        std::lock_guard lock(mutex_);
        run = std::exchange(started_run_, std::nullopt);
    }
    // A start reported for the run already being followed must not reset the positions, or its log
    // would be sent twice.
    if (!run || *run == run_)
        return;
    run_ = *run;
    // The new run may count its snapshots from the start again; without the reset, one whose
    // number equals the last one sent would be held back.
    last_sequence_ = 0;
    for (uint32_t &next : next_log_)
        next = 0;
    // The sets a new client gets first carry the new run too: a fresh page
    // must never take them for a restart.
    publish_sets(true);
}

EventText PushClient::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting too, so an event offered earlier is returned at once
    // and a spurious wake-up is not taken for one.
    ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    // Closing wins over queued events, so a stream ends without delivering what was left.
    if (closed_ || queue_.empty())
        return nullptr;
    EventText event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

bool PushClient::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

bool PushClient::dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

void PushClient::offer(const EventText &event)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        // With 64 events waiting, the 65th ends the client. The queue is emptied because next()
        // would not hand it out any more, and dropped_ tells the hub to remove and count the
        // client.
        if (queue_.size() >= kBacklog) {
            dropped_ = true;
            closed_ = true;
            queue_.clear();
        } else {
            queue_.push_back(event);
        }
    }
    ready_.notify_one();
}

void PushClient::close()
{
    {
        std::lock_guard lock(mutex_);
        // dropped_ stays as it is, so a client closed by disconnect or stop is not taken for one
        // that fell behind.
        closed_ = true;
        queue_.clear();
    }
    ready_.notify_all();
}

PushHub::PushHub(Session &session, std::chrono::milliseconds values_interval, std::function<json()> status,
                 std::function<void()> housekeeping)
    : session_(session), values_interval_(values_interval), status_(std::move(status)),
      housekeeping_(std::move(housekeeping)), run_(run_identity(session))
{
    // Starts at the present counts, so messages logged before the hub existed are not sent as new.
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level)
        next_log_[level] = session_.log_count(level);
    // Fills current_sets_ before any client can connect. The thread starts last, when everything
    // it uses is set up.
    publish_sets(true);
    thread_ = std::thread([this] { run(); });
}

PushHub::~PushHub() { stop(); }

std::shared_ptr<PushClient> PushHub::connect()
{
    std::lock_guard lock(mutex_);
    if (stopping_ || clients_.size() >= kMaxClients)
        return nullptr;
    auto client = std::make_shared<PushClient>();
    // Queued under the hub's lock, which publish also takes, so the sets come ahead of every other
    // event for this client.
    if (current_sets_)
        client->offer(current_sets_);
    clients_.push_back(client);
    return client;
}

void PushHub::disconnect(const std::shared_ptr<PushClient> &client)
{
    client->close();
    std::lock_guard lock(mutex_);
    // Finds nothing to erase if the hub has already removed a dropped client, which is harmless.
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

std::size_t PushHub::clients() const
{
    std::lock_guard lock(mutex_);
    return clients_.size();
}

uint64_t PushHub::dropped_clients() const
{
    std::lock_guard lock(mutex_);
    return dropped_clients_;
}

void PushHub::stop()
{
    std::vector<std::shared_ptr<PushClient>> clients;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Taken out in the same locked step that sets stopping_, so connect cannot add a client
        // that would be left open. A second stop finds an empty list and no thread to join.
        clients.swap(clients_);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    for (auto &client : clients)
        client->close();
}

void PushHub::run()
{
    auto next_stats = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The publishing methods lock mutex_ themselves and it is not recursive, so it is held
        // here just to test stopping_ and to wait.
        lock.unlock();
        // Comes first so that everything published in this round carries the new run's identity
        // and positions.
        follow_run();
        publish_values();
        publish_sets(false);
        publish_log();
        publish_alarms();
        if (housekeeping_)
            housekeeping_();
        if (Clock::now() >= next_stats) {
            publish_stats();
            next_stats = Clock::now() + kStatsInterval;
        }
        lock.lock();
        wake_.wait_for(lock, values_interval_, [this] { return stopping_; });
    }
}

void PushHub::publish(const EventText &event)
{
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        (*it)->offer(event);
        // offer has just closed a client whose queue was full. Erasing it at once means it is
        // counted a single time.
        if ((*it)->dropped()) {
            ++dropped_clients_;
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void PushHub::publish_values()
{
    if (clients() == 0)
        return;
    const SnapshotPtr snapshot = session_.latest();
    if (!snapshot || snapshot->sequence == last_sequence_)
        return;
    // Set only when there is someone to send to, so the first client after a quiet time still gets
    // a snapshot that arrived meanwhile.
    last_sequence_ = snapshot->sequence;
    json values = json::array();
    // layout, values and forced run in parallel. Each entry is a compact triple: variable 7,
    // forced, goes out as [7, value, 1].
    for (std::size_t i = 0; i < snapshot->layout.size(); ++i)
        values.push_back(json::array({snapshot->layout[i]->index, value_json(snapshot->values[i]),
                                      snapshot->forced[i] ? 1 : 0}));
    publish(event("values", {{"sequence", snapshot->sequence}, {"tick", snapshot->tick},
                                  {"host_time", snapshot->host_time}, {"values", std::move(values)}}));
}

// The sets are compared with the last ones sent, so a change made by any
// front end (the terminal as well) reaches every browser.
void PushHub::publish_sets(bool always)
{
    std::vector<uint32_t> watched, forced;
    for (const Variable *v : session_.all_variables()) {
        if (session_.is_watched(v->index))
            watched.push_back(v->index);
        if (session_.is_forced(v->index))
            forced.push_back(v->index);
    }
    // Both lists follow the order of all_variables(), so comparing them as vectors is comparing
    // the sets as long as that order holds.
    if (!always && watched == last_watched_ && forced == last_forced_)
        return;
    last_watched_ = std::move(watched);
    last_forced_ = std::move(forced);
    const EventText text = event("sets", {{"watched", last_watched_}, {"forced", last_forced_}});
    {
        std::lock_guard lock(mutex_);
        // Stored before it is published: a client connecting in between gets the sets twice rather
        // than missing a change.
        current_sets_ = text;
    }
    publish(text);
}

void PushHub::publish_alarms()
{
    const AlarmEngine *alarms = session_.alarms();
    if (!alarms)
        return;
    if (clients() == 0) {
        // With nobody connected the position moves on, so a client joining later gets the
        // transitions from then on, not a backlog.
        last_alarm_sequence_ = alarms->last_sequence();
        return;
    }
    for (const AlarmEvent &e : alarms->events_since(last_alarm_sequence_, kLogPerRound)) {
        publish(event("alarm", alarm_event_json(*alarms, e)));
        last_alarm_sequence_ = e.sequence;
    }
}

void PushHub::publish_log()
{
    for (uint32_t level = 0; level < PLC_LOG_LEVELS; ++level) {
        const uint32_t count = session_.log_count(level);
        // For example, a position of 40 with a count of 3 means that counting began again, so
        // reading restarts at index 0.
        if (count < next_log_[level])
            next_log_[level] = 0; // the module's counts were reset
        if (count == next_log_[level])
            continue;
        for (const LogEntry &e : session_.log_since(level, next_log_[level], kLogPerRound)) {
            publish(event("log", {{"level", e.level}, {"index", e.index}, {"tick", e.tick},
                                       {"time", e.sec + e.nsec / 1e9}, {"text", e.text}, {"held", e.held}}));
            // Follows each message's own index, not the count, so messages beyond this round's
            // limit are still asked for next time. This goes on without clients too.
            next_log_[level] = e.index + 1;
        }
    }
}

void PushHub::publish_stats()
{
    // The figures are not even gathered when nobody listens; without a status function the
    // session's own statistics are sent.
    if (clients() > 0)
        publish(event("stats", status_ ? status_() : stats_json(session_.stats())));
}

} // namespace plc_host::web
