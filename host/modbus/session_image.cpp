// session_image.cpp - the request handler's view of the running program
// over the session.
#include "host/modbus/session_image.h"

#include <utility>

namespace plc_host::modbus {

SnapshotPtr SessionImage::latest() const { return session_.latest(); }

void SessionImage::write(WriteKind kind, const std::vector<WriteItem> &items)
{
    // Every value checked before any is applied: a bad one refuses the set.
    std::vector<std::pair<const Variable *, std::vector<uint8_t>>> checked;
    for (const WriteItem &item : items)
        checked.emplace_back(item.variable, session_.parse_value(*item.variable, item.text));
    (void)kind;
    for (auto &[variable, bytes] : checked)
        session_.force(*variable, std::move(bytes));
}

void SessionImage::release(const Variable &variable) { session_.release(variable); }

} // namespace plc_host::modbus
