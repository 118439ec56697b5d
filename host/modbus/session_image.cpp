// SPDX-License-Identifier: Apache-2.0
// session_image.cpp - the request handler's view of the running program
// over the session.
#include "host/modbus/session_image.h"

#include <utility>

namespace plc_host::modbus {

// Keeps each written value under its variable's index until the buffers have caught up. A write
// recorded at publication 10 gets until = 13: over() shows it at counts 10, 11 and 12 and drops it
// at 13. A second write to the same variable replaces the entry and starts the wait again.
void WrittenValues::record(const std::vector<Change> &changes, uint64_t publications)
{
    std::lock_guard lock(mutex_);
    for (const Change &c : changes) {
        if (c.variable->kind == ValueKind::String)
            continue; // packed apart from its cell; a STRING reads as before until the next buffer
        auto decoded = decode_debug_buffer({c.variable}, c.bytes.data(), c.bytes.size());
        if (decoded && decoded->size() == 1)
            pending_[c.variable->index] = {std::move(decoded->front()), publications + kBuffers};
    }
}

SnapshotPtr WrittenValues::over(SnapshotPtr snapshot, uint64_t publications)
{
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const auto &entry) { return publications >= entry.second.until; });
    if (pending_.empty() || !snapshot)
        return snapshot;
    // The values go into a copy, because the snapshot passed in is also held by others,
    // SessionImage::newest_ among them.
    auto shown = std::make_shared<ValueSnapshot>(*snapshot);
    for (std::size_t i = 0; i < shown->layout.size(); ++i)
        if (const auto it = pending_.find(shown->layout[i]->index); it != pending_.end())
            shown->values[i] = it->second.value;
    return shown;
}

SnapshotPtr SessionImage::latest() const
{
    // The count is read before the snapshot. If a buffer is published between the two, newest_ is
    // newer than publications_ says and the next call fetches again; the other order could keep an
    // old snapshot under a new count.
    const uint64_t published = session_.publications();
    if (published != publications_ || !newest_) {
        newest_ = session_.latest();
        publications_ = published;
    }
    return written_ ? written_->over(newest_, published) : newest_;
}

void SessionImage::write(WriteKind kind, const std::vector<WriteItem> &items)
{
    // Checked whole before anything is applied: one bad value refuses the set.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(items.size());
    for (const WriteItem &item : items)
        pairs.emplace_back("#" + std::to_string(item.variable->index), item.text);
    std::vector<Change> changes = session_.parse_changes(pairs);
    const uint64_t published = session_.publications();
    session_.apply(kind == WriteKind::Hold ? ChangeKind::Force : ChangeKind::Write, changes, owner_);
    if (written_)
        written_->record(changes, published);
}

void SessionImage::release(const Variable &variable) { session_.release(variable, owner_); }

} // namespace plc_host::modbus
