// SPDX-License-Identifier: Apache-2.0
// session_image.cpp - the request handler's view of the running program
// over the session.
#include "host/modbus/session_image.h"

#include <utility>

namespace plc_host::modbus {

SnapshotPtr SessionImage::latest() const
{
    const uint64_t published = session_.publications();
    if (published != publications_ || !newest_) {
        newest_ = session_.latest();
        publications_ = published;
    }
    return newest_;
}

void SessionImage::write(WriteKind kind, const std::vector<WriteItem> &items)
{
    // Checked whole before anything is applied: one bad value refuses the set.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(items.size());
    for (const WriteItem &item : items)
        pairs.emplace_back("#" + std::to_string(item.variable->index), item.text);
    session_.apply(kind == WriteKind::Hold ? ChangeKind::Force : ChangeKind::Write, session_.parse_changes(pairs),
                   owner_);
}

void SessionImage::release(const Variable &variable) { session_.release(variable, owner_); }

} // namespace plc_host::modbus
