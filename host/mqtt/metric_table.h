// SPDX-License-Identifier: Apache-2.0
// metric_table.h - the published metrics and, for each, the newest value
// seen and the last value sent. The front end's worker thread owns it:
// each debug buffer updates the newest values, a birth sends them all, a
// data message only those that moved beyond their deadband since they were
// last sent. The table itself keeps only the newest value per metric, so
// nothing queues up in it; what the node cannot send goes to its store
// (node_store.h).
#pragma once

#include "host/mqtt/mqtt_config.h"
#include "host/mqtt/sparkplug_payload.h"
#include "host/session/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plc_host::mqtt {

// A metric's value as the program had it at one moment: what a data
// message sends now, or the store keeps to send later.
struct MetricChange {
    const PublishedMetric *metric = nullptr;
    Value value;
    uint64_t timestamp_ms = 0;
};

// Quality property values (the only property key Sparkplug B defines).
constexpr int32_t kQualityBad = 0;
constexpr int32_t kQualityGood = 192;

class MetricTable {
public:
    // A metric's alias is its variable's index. writable: DCMD may write
    // the metrics (their readOnly property says so).
    explicit MetricTable(std::vector<PublishedMetric> chosen, bool writable = false);

    // The newest values of a debug buffer (metrics missing from it keep
    // theirs). Returns whether any metric now needs sending.
    bool update(const ValueSnapshot &snapshot);
    // Every metric has had a value (a birth needs them all).
    bool complete() const { return missing_ == 0; }
    bool any_pending() const { return pending_ > 0; }

    // Every metric by name, alias, datatype, newest value and properties
    // (engUnit, description, readOnly; Quality BAD for a metric with no
    // value yet, which goes as null); all count as sent.
    std::vector<OutMetric> birth();
    // Metrics pending since they were last sent; they count as sent.
    std::vector<MetricChange> changes();
    // A change as a data message carries it: by alias, without datatype.
    static OutMetric data_metric(const MetricChange &change, bool historical);
    // Forgets every value: the next birth waits for new ones.
    void clear();
    // The metric goes out in the next data message whatever its value (the
    // answer to a refused write).
    void resend(uint32_t alias);

    // The metric of a command, by name (as the variable is looked up) or
    // alias; nullptr when this node does not publish it.
    const PublishedMetric *find(const std::optional<std::string> &name, const std::optional<uint64_t> &alias,
                           const VariableList &variables) const;
    const std::vector<PublishedMetric> &published() const { return published_; }

    // The birth of these metrics with the largest values they can hold:
    // what a birth can take at most, in bytes.
    static std::size_t largest_birth_bytes(const std::vector<PublishedMetric> &chosen);

private:
    struct Entry {
        std::optional<Value> newest;
        std::optional<Value> sent;
        uint64_t changed_ms = 0;
        bool pending = false;
        bool answer = false; // sent again whatever its value (a command's answer)
    };
    bool beyond_deadband(const PublishedMetric &chosen, const Entry &entry) const;
    void set_pending(Entry &entry, bool pending);

    std::vector<PublishedMetric> published_;
    bool writable_ = false;
    std::vector<Entry> entries_;
    static constexpr std::size_t kNone = SIZE_MAX;
    std::size_t slot(uint64_t index) const; // the metric's entry, or kNone
    std::vector<std::pair<uint64_t, std::size_t>> slots_; // (variable index, entry), ascending
    std::size_t missing_ = 0;
    std::size_t pending_ = 0;
};

// The value as it travels for its datatype (metric_datatype).
OutValue out_value(ValueKind kind, const Value &value);

} // namespace plc_host::mqtt
