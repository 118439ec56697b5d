// SPDX-License-Identifier: Apache-2.0
// cpu_list.cpp - processor lists as --cpu takes them ("2", "0-3", "1,3-5")
// and as the statistics show them (realtime.h).
#include "host/os/realtime.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

namespace plc_host {

// Turns processor list text into sorted, distinct numbers and back into its shortest form. Parsing
// cuts the text at commas, splits each item at its first dash and collects the numbers in a set,
// so "3-5,1,4" gives {1, 3, 4, 5}. Formatting merges neighbours that differ by one, so it needs
// ascending input to find the runs.
std::vector<int> parse_cpu_list(std::string_view text)
{
    const auto bad = [&](const char *why) {
        return std::invalid_argument("bad processor list '" + std::string(text) + "': " + why);
    };
    std::set<int> cpus;
    const auto number = [&](std::string_view part) {
        int value = -1;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars must consume the whole part, so "3-5" left over from "0-3-5" is refused, as
        // is the empty part before the dash in "-1".
        if (error != std::errc() || end != part.data() + part.size() || part.empty())
            throw bad("want numbers like 2, 0-3 or 1,3-5");
        if (value < 0 || value >= kMaxProcessors)
            throw bad("a processor number is out of range");
        return value;
    };
    if (text.empty())
        throw bad("empty");
    std::size_t from = 0;
    // The <= lets a trailing comma through to an empty item, which number() refuses; without a
    // further comma, from ends at size + 1.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view item = text.substr(from, comma - from);
        const std::size_t dash = item.find('-');
        const int first = number(item.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        if (last < first)
            throw bad("a range runs backwards");
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.insert(cpu);
        from = comma + 1;
    }
    return {cpus.begin(), cpus.end()};
}

std::string format_cpu_list(const std::vector<int> &cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i)
            text += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

} // namespace plc_host
