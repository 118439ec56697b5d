// SPDX-License-Identifier: Apache-2.0
// metric_table.cpp - newest and sent values per metric (metric_table.h).
#include "host/mqtt/metric_table.h"

#include <algorithm>
#include <cmath>

namespace plc_host::mqtt {

namespace {

// Puts the numeric kinds on one scale for the deadband: a TIME of 1 s and 500000000 ns becomes
// 1500, so its deadband is in milliseconds. A string gives 0, which does no harm because
// beyond_deadband() compares strings directly.
double numeric(const Value &value)
{
    if (const bool *b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    if (const int64_t *i = std::get_if<int64_t>(&value))
        return static_cast<double>(*i);
    if (const TimeValue *t = std::get_if<TimeValue>(&value))
        return static_cast<double>(t->sec) * 1e3 + static_cast<double>(t->nsec) / 1e6;
    if (const double *d = std::get_if<double>(&value))
        return *d;
    return 0;
}

} // namespace

// The value must hold the type that belongs to the kind, or std::get throws. Signed integers
// travel as 32-bit two's complement: -5 goes out as 4294967291. The type chosen here has to agree
// with metric_datatype().
OutValue out_value(ValueKind kind, const Value &value)
{
    switch (kind) {
    case ValueKind::Bool: return std::get<bool>(value);
    case ValueKind::Sint:
    case ValueKind::Dint: return static_cast<uint32_t>(static_cast<int32_t>(std::get<int64_t>(value)));
    case ValueKind::Uint: return static_cast<uint32_t>(std::get<int64_t>(value));
    case ValueKind::Time:
    case ValueKind::Real: return numeric(value);
    case ValueKind::String: return std::get<std::string>(value);
    }
    return false;
}

// Members are initialized in the order of their declaration, so published_ is filled before its
// size is used; chosen is already moved from by then. A variable may be listed only once: slot()
// finds one entry per index, so a second entry would never get a value and complete() would stay
// false.
MetricTable::MetricTable(std::vector<PublishedMetric> chosen, bool writable)
    : published_(std::move(chosen)), writable_(writable), entries_(published_.size()), missing_(published_.size())
{
    for (std::size_t i = 0; i < published_.size(); ++i)
        slots_.emplace_back(published_[i].variable->index, i);
    std::sort(slots_.begin(), slots_.end());
}

std::size_t MetricTable::slot(uint64_t index) const
{
    // 0 is the smallest entry number, so the search lands on the first pair with this index if
    // there is one.
    const auto found = std::lower_bound(slots_.begin(), slots_.end(), std::pair<uint64_t, std::size_t>(index, 0));
    return found != slots_.end() && found->first == index ? found->second : kNone;
}

// Compares with the value last sent, not the one before, so a slow drift adds up. With a deadband
// of 0.5 and 20.0 sent, 20.4 waits and 20.6 goes out; a difference of exactly 0.5 still waits. The
// newest value must be set.
bool MetricTable::beyond_deadband(const PublishedMetric &chosen, const Entry &entry) const
{
    if (!entry.sent)
        return true;
    const ValueKind kind = chosen.variable->kind;
    if (kind == ValueKind::Bool || kind == ValueKind::String || chosen.deadband == 0)
        return *entry.newest != *entry.sent;
    return std::fabs(numeric(*entry.newest) - numeric(*entry.sent)) > chosen.deadband;
}

void MetricTable::set_pending(Entry &entry, bool pending)
{
    // Only a real change of the flag counts, which keeps pending_ equal to the number of entries
    // that have it set. Adding -1 to the unsigned count wraps round to one less.
    if (entry.pending != pending)
        pending_ += pending ? 1 : -1;
    entry.pending = pending;
}

bool MetricTable::update(const ValueSnapshot &snapshot)
{
    const auto ms = static_cast<uint64_t>(snapshot.host_time * 1e3);
    // One pass over the buffer's layout (ValueSnapshot::find per metric
    // would be quadratic in the metrics).
    for (std::size_t k = 0; k < snapshot.layout.size() && k < snapshot.values.size(); ++k) {
        const std::size_t i = slot(snapshot.layout[k]->index);
        if (i == kNone)
            continue;
        const Value *value = &snapshot.values[k];
        Entry &entry = entries_[i];
        // An unchanged value keeps its timestamp, so changed_ms is the time of the last change and
        // not of the last buffer.
        if (entry.newest && *entry.newest == *value)
            continue;
        if (!entry.newest)
            --missing_;
        entry.newest = *value;
        entry.changed_ms = ms;
        // Changes merged until the next data message: one that comes back
        // to the value last sent leaves nothing to send.
        set_pending(entry, entry.answer || beyond_deadband(published_[i], entry));
    }
    return pending_ > 0;
}

OutMetric MetricTable::data_metric(const MetricChange &change, bool historical)
{
    OutMetric metric{nullptr, change.metric->variable->index, std::nullopt, change.timestamp_ms,
                     out_value(change.metric->variable->kind, change.value)};
    metric.historical = historical;
    return metric;
}

std::vector<OutMetric> MetricTable::birth()
{
    std::vector<OutMetric> metrics;
    for (std::size_t i = 0; i < published_.size(); ++i) {
        const PublishedMetric &chosen = published_[i];
        Entry &entry = entries_[i];
        OutMetric metric{&chosen.variable->name, chosen.variable->index, metric_datatype(chosen.variable->kind),
                         entry.changed_ms, std::nullopt};
        if (entry.newest)
            metric.value = out_value(chosen.variable->kind, *entry.newest);
        if (!chosen.unit.empty())
            metric.properties.push_back({"engUnit", chosen.unit});
        if (!chosen.description.empty())
            metric.properties.push_back({"description", chosen.description});
        metric.properties.push_back({"readOnly", !writable_});
        if (!entry.newest)
            metric.properties.push_back({"Quality", kQualityBad});
        metrics.push_back(std::move(metric));
        // A metric without a value leaves sent empty, so its first value later goes out whatever
        // the deadband.
        entry.sent = entry.newest;
        entry.answer = false;
        set_pending(entry, false);
    }
    return metrics;
}

std::vector<MetricChange> MetricTable::changes()
{
    std::vector<MetricChange> metrics;
    // Ends early once nothing is pending. Reading newest without a check holds because update()
    // and resend() set the flag only on entries that have a value.
    for (std::size_t i = 0; i < published_.size() && pending_ > 0; ++i) {
        if (!entries_[i].pending)
            continue;
        metrics.push_back({&published_[i], *entries_[i].newest, entries_[i].changed_ms});
        entries_[i].sent = entries_[i].newest;
        entries_[i].answer = false;
        set_pending(entries_[i], false);
    }
    return metrics;
}

void MetricTable::clear()
{
    // missing_ and pending_ count over entries_, so the three are reset together; the chosen
    // metrics and their slots stay.
    entries_.assign(published_.size(), Entry{});
    missing_ = published_.size();
    pending_ = 0;
}

void MetricTable::resend(uint32_t alias)
{
    const std::size_t i = slot(alias);
    // A metric without a value is passed over: there is nothing to answer with, and its first
    // value is sent anyway.
    if (i != kNone && entries_[i].newest) {
        entries_[i].answer = true;
        set_pending(entries_[i], true);
    }
}

const PublishedMetric *MetricTable::find(const std::optional<std::string> &name, const std::optional<uint64_t> &alias,
                                    const VariableList &variables) const
{
    std::optional<uint64_t> index = alias;
    if (name) {
        const Variable *variable = variables.find(*name);
        if (!variable || variable->name != *name || (alias && *alias != variable->index))
            return nullptr; // the metric's exact name, and its own alias if both are given
        index = variable->index;
    }
    if (!index)
        return nullptr;
    const std::size_t i = slot(*index);
    return i == kNone ? nullptr : &published_[i];
}

std::size_t MetricTable::largest_birth_bytes(const std::vector<PublishedMetric> &chosen)
{
    std::vector<OutMetric> metrics;
    for (const PublishedMetric &chosen : chosen) {
        OutValue value = UINT32_MAX;
        if (chosen.variable->kind == ValueKind::Time)
            value = -1.0e300;
        else if (chosen.variable->kind == ValueKind::String)
            value = std::string(126, 'x');
        OutMetric metric{&chosen.variable->name, chosen.variable->index, metric_datatype(chosen.variable->kind),
                         UINT64_MAX, value};
        // birth() leaves out empty texts and adds Quality only where a value is missing; here all
        // four properties are counted for each metric.
        metric.properties = {{"engUnit", chosen.unit}, {"description", chosen.description}, {"readOnly", true},
                             {"Quality", kQualityBad}};
        metrics.push_back(std::move(metric));
    }
    return encode_payload(UINT64_MAX, 255, metrics).size();
}

} // namespace plc_host::mqtt
