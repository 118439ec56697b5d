// SPDX-License-Identifier: Apache-2.0
// mqtt_parts_tests.cpp - the MQTT front end's pieces without a broker: the
// broker URL, a DCMD value as the text a write takes, and the metric
// table's deadbands and payloads (packed and read back through the
// generated code), the metrics file's columns and the node's store.
#include "host/mqtt/command_values.h"
#include "host/mqtt/metric_table.h"
#include "host/mqtt/mqtt_config.h"
#include "host/mqtt/node_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace plc_host::mqtt {
namespace {

TEST(MqttParts, BrokerUrlsGiveHostPortAndTls)
{
    // The host is expected without its brackets, and the port falls back to 1883 for mqtt and 8883
    // for mqtts. A lone slash after the port is accepted.
    struct Case { const char *url; bool tls; const char *host; int port; };
    for (const Case &c : {Case{"mqtt://broker", false, "broker", 1883}, Case{"mqtts://broker", true, "broker", 8883},
                          Case{"mqtt://10.0.0.2:1884/", false, "10.0.0.2", 1884},
                          Case{"mqtts://[::1]:8884", true, "::1", 8884}, Case{"mqtt://[fe80::1]", false, "fe80::1", 1883}}) {
        const BrokerAddress a = parse_broker_url(c.url);
        EXPECT_EQ(std::tie(a.tls, a.host, a.port), std::make_tuple(c.tls, std::string(c.host), c.port)) << c.url;
    }
    // Each text breaks one rule: an empty host, port 0, an empty port, letters after the port, an
    // unclosed bracket, text after the bracket, a path, a user name, another scheme, a space.
    for (const char *bad : {"mqtt://", "mqtt://h:0", "mqtt://h:", "mqtt://h:12x", "mqtt://[::1", "mqtt://[::1]x",
                            "mqtt://h/path", "mqtt://u@h", "tcp://h", "mqtt://h h"})
        EXPECT_THROW(parse_broker_url(bad), std::invalid_argument) << bad;
}

TEST(MqttParts, CommandValuesBecomeWriteTextsOrAReason)
{
    // Only the value and, where given, the datatype matter here; the other two fields stay empty.
    // Leaving the datatype out stands for a command that does not state one.
    const auto metric = [](InValue value, std::optional<uint32_t> datatype = std::nullopt) {
        return InMetric{std::nullopt, std::nullopt, datatype, std::move(value)};
    };
    // Exactly one of text and reason is set: a null text means that the command must be refused
    // with a message containing the reason.
    struct Case { ValueKind kind; InMetric metric; const char *text; const char *reason; };
    // Signed values arrive as unsigned bits: 0xFFFFFFFB is 4294967291, and less 2^32 that is -5. A
    // TIME takes a float or double in milliseconds and refuses an integer. NaN needs its own case
    // because every ordered comparison with it is false, so a check written as "below 0 or above
    // 1e12" would let it through.
    const Case cases[] = {
        {ValueKind::Bool, metric(true, 11), "TRUE", nullptr},
        {ValueKind::Bool, metric(false), "FALSE", nullptr},
        {ValueKind::Sint, metric(uint32_t{0xFFFFFFFB}), "-5", nullptr},        // two's complement
        {ValueKind::Dint, metric(uint32_t{0x80000000}), "-2147483648", nullptr},
        {ValueKind::Dint, metric(uint64_t{0xFFFFFFFFFFFFFFFF}), "-1", nullptr},
        {ValueKind::Uint, metric(uint32_t{65535}), "65535", nullptr},
        {ValueKind::Uint, metric(uint32_t{0xFFFFFFFF}), "4294967295", nullptr}, // out of range: the write says so
        {ValueKind::Time, metric(1.5), "1.500000ms", nullptr},
        {ValueKind::Time, metric(2.0f), "2.000000ms", nullptr},
        {ValueKind::String, metric(std::string("it's")), "'it's'", nullptr},
        {ValueKind::Time, metric(-1.0), nullptr, "from 0 to 1e12"},
        {ValueKind::Time, metric(std::numeric_limits<double>::quiet_NaN()), nullptr, "from 0 to 1e12"},
        {ValueKind::Time, metric(1e300), nullptr, "from 0 to 1e12"},
        {ValueKind::Time, metric(uint32_t{5}), nullptr, "does not match"},
        {ValueKind::Bool, metric(uint32_t{1}), nullptr, "does not match"},
        {ValueKind::Bool, metric(true, 3), nullptr, "datatype 3 given"},
        {ValueKind::Dint, metric(InBytes{}), nullptr, "does not match"},
        {ValueKind::Dint, metric(std::monostate{}), nullptr, "no value"},
    };
    for (const Case &c : cases) {
        const Variable variable{7, "V", 0, c.kind};
        std::string why;
        const auto text = command_text(variable, c.metric, why);
        if (c.text) {
            // On a refusal the reason takes the place of the text, so the failure message tells
            // why.
            EXPECT_EQ(text.value_or("(refused: " + why + ")"), c.text);
        } else {
            EXPECT_FALSE(text) << *text;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

TEST(MetricTable, DeadbandsDecideWhatIsPendingAndPayloadsReadBack)
{
    // The table is given pointers into this vector, so it must outlive the table and not grow. The
    // indexes 3, 5 and 9 differ from the positions, so a mix-up of the two would show in the sent
    // lists below.
    const std::vector<Variable> variables{{3, "LEVEL", 4, ValueKind::Dint}, {5, "ON", 15, ValueKind::Bool},
                                          {9, "T", 10, ValueKind::Time}};
    MetricTable table({{&variables[0], 2.5, "mm", "tank level"}, {&variables[1], 0, "", ""},
                       {&variables[2], 0, "", ""}});
    auto snapshot = [&](int64_t level, bool on, TimeValue t) {
        ValueSnapshot s;
        s.host_time = 1000.5;
        s.layout = {&variables[0], &variables[1], &variables[2]};
        s.values = {Value{level}, Value{on}, Value{t}};
        return s;
    };
    // The first update gives all three metrics a value, which makes the table complete. The birth
    // then carries them all, so nothing is left pending after it.
    EXPECT_TRUE(table.update(snapshot(-10, false, {1, 500000})));
    ASSERT_TRUE(table.complete());
    const std::vector<OutMetric> birth = table.birth();
    ASSERT_EQ(birth.size(), 3u);
    EXPECT_FALSE(table.any_pending());

    // (LEVEL, ON, T) in turn, and the aliases a data message then carries.
    struct Step { int64_t level; bool on; std::vector<uint64_t> sent; };
    // The steps build on each other, because the deadband of 2.5 is measured from the value last
    // sent and not the one last seen. Measured from the unsent -8, the step to -7 would be 1 and
    // nothing would go out. The last step repeats its values, so a change already handed out must
    // not come again.
    for (const Step &step : {Step{-8, false, {}},        // 2 from -10: within the deadband
                             Step{-7, false, {3}},       // 3 from -10: beyond it
                             Step{-5, true, {5}},        // 2 from -7; ON changed
                             Step{-5, true, {}}}) {
        table.update(snapshot(step.level, step.on, {1, 500000}));
        std::vector<uint64_t> sent;
        for (const MetricChange &m : table.changes())
            sent.push_back(m.metric->variable->index);
        EXPECT_EQ(sent, step.sent) << step.level;
    }
    // ON has not changed since it was sent; resend() makes it pending again by its variable index.
    table.resend(5);
    ASSERT_TRUE(table.any_pending());

    // The birth was taken before the steps, so the values read back are those of the first
    // snapshot: -10, false and 1 s with 500000 ns.
    const std::vector<uint8_t> bytes = encode_payload(42, 7, birth);
    const auto back = decode_payload(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, 7u);
    ASSERT_EQ(back->metrics.size(), 3u);
    EXPECT_EQ(back->metrics[0].name, "LEVEL");
    EXPECT_EQ(back->metrics[0].datatype, 3u);
    // A negative DINT travels as its unsigned 32-bit pattern, so -10 comes back as 4294967286.
    EXPECT_EQ(std::get<uint32_t>(back->metrics[0].value), static_cast<uint32_t>(-10));
    EXPECT_EQ(std::get<bool>(back->metrics[1].value), false);
    EXPECT_DOUBLE_EQ(std::get<double>(back->metrics[2].value), 1000.5); // TIME in milliseconds
    const uint8_t garbage[] = {0xff, 0xff, 0xff, 0x01};
    EXPECT_FALSE(decode_payload(garbage, sizeof garbage));

    // The birth's properties: the file's unit and description, and
    // whether DCMD may write the metric; data goes without a datatype.
    std::vector<std::string> keys;
    for (const OutProperty &p : birth[0].properties)
        keys.push_back(p.key);
    // The order counts as well as the keys, since the checks below pick a property by its
    // position.
    EXPECT_EQ(keys, (std::vector<std::string>{"engUnit", "description", "readOnly"}));
    // The table was made without its second argument, so commands may not write its metrics.
    EXPECT_EQ(std::get<bool>(birth[0].properties[2].value), true);
    // ON has an empty unit and description, and empty ones are left out, so readOnly alone
    // remains.
    EXPECT_EQ(birth[1].properties.size(), 1u);
    // A data message leaves out the name, so the receiver must know the metric by the alias from
    // the birth. The final true marks the value as historical.
    const OutMetric data = MetricTable::data_metric({&table.published()[0], Value{int64_t{4}}, 77}, true);
    EXPECT_FALSE(data.datatype);
    EXPECT_FALSE(data.name);
    EXPECT_TRUE(data.historical);
}

TEST(MetricTable, ABirthBeforeAnyValueSendsNullWithQualityBad)
{
    const std::vector<Variable> variables{{3, "LEVEL", 4, ValueKind::Dint}};
    // With true as the second argument the metrics can be written, so readOnly is expected as
    // false. No update follows, so LEVEL has no value yet.
    MetricTable table({{&variables[0], 0, "", ""}}, true);
    const std::vector<OutMetric> birth = table.birth();
    ASSERT_EQ(birth.size(), 1u);
    EXPECT_FALSE(birth[0].value);
    ASSERT_EQ(birth[0].properties.size(), 2u);
    EXPECT_EQ(birth[0].properties[0].key, "readOnly");
    EXPECT_EQ(std::get<bool>(birth[0].properties[0].value), false);
    EXPECT_EQ(birth[0].properties[1].key, "Quality");
    EXPECT_EQ(std::get<int32_t>(birth[0].properties[1].value), kQualityBad);
}

// A directory of its own for each test, removed with everything in it when the object goes.
// Declare it before whatever opens files in it, so that those are closed first.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/plc_mqtt_parts_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name, const std::string &text = "") const
    {
        const std::string path = path_ + "/" + name;
        // Without text this only forms the path and creates nothing, which lets NodeStore start
        // with no database file.
        if (!text.empty())
            std::ofstream(path) << text;
        return path;
    }

private:
    std::string path_;
};

TEST(MqttParts, MetricsFileColumnsAndTheirRefusals)
{
    const VariableList variables = VariableList::from(
        {{1, "LEVEL", 4, ValueKind::Dint}, {2, "ON", 15, ValueKind::Bool}, {3, "FB.Q", 15, ValueKind::Bool}});
    TempDir dir;
    // The description is the last column and takes the rest of the line, commas included. A row
    // may stop after the name, as ON does, and an empty deadband counts as 0.
    const auto good = load_metrics_file(
        dir.file("good.csv", "name,deadband,unit,description\nLEVEL,,mm,Tank level, measured at the top\nON\n"),
        variables);
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(std::tie(good[0].deadband, good[0].unit, good[0].description),
              std::make_tuple(0.0, std::string("mm"), std::string("Tank level, measured at the top")));
    // One byte more than the 200 a description may have.
    const std::string long_description = "LEVEL,,," + std::string(201, 'd') + "\n";
    struct Case { std::string text; const char *reason; };
    // These files start straight with a row, so the header line is optional. The deadband on ON is
    // refused because a BOOL is not numeric.
    for (const Case &c : {Case{"LEVEL,x\n", "not a number"}, Case{"ON,1\n", "numeric"},
                          Case{"LEVEL,,mm\nLEVEL\n", "listed twice"}, Case{"NOPE\n", "unknown variable"},
                          Case{long_description, "over 200 bytes"}, Case{"LEVEL,,m\x01m\n", "control character"},
                          Case{"# nothing\n", "names no variable"}}) {
        // The message is checked as well as the type, so that a file refused for some other reason
        // does not pass.
        try {
            load_metrics_file(dir.file("bad.csv", c.text), variables);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // A new build without a listed variable: left out, named.
    std::vector<std::string> unknown;
    // Passing the list turns an unknown name from an error into an entry in it; the same kind of
    // row threw above, where no list was given.
    EXPECT_EQ(load_metrics_file(dir.file("renamed.csv", "LEVEL\nOLD_NAME\n"), variables, &unknown).size(), 1u);
    EXPECT_EQ(unknown, std::vector<std::string>{"OLD_NAME"});
    // The default set: the program's own variables, no block members.
    const auto defaults = default_metrics({variables.at(1), variables.at(2), variables.at(3)});
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_EQ(defaults[1].variable->name, "ON");
}

TEST(NodeStore, KeepsInOrderWithinItsBoundAndAcrossReopening)
{
    TempDir dir;
    const std::string path = dir.file("node.sqlite3");
    // Each value i gets the time 1000 + i, so the values and their times rise together.
    const auto value = [](int64_t i) { return StoredValue{0, "LEVEL", ValueKind::Dint, Value{i}, uint64_t(1000 + i)}; };
    {
        // The inner scope closes this store before the second one opens the same path, so what is
        // checked later has to come from the file.
        NodeStore store(path, 4096);
        EXPECT_FALSE(store.last_bdseq());
        store.save_bdseq(255);
        std::vector<StoredValue> batch;
        // The batch is larger than 4096 bytes can hold, which forces the store to drop some of it.
        for (int64_t i = 0; i < 200; ++i)
            batch.push_back(value(i));
        store.keep(batch);
        store.keep({{0, "NAME", ValueKind::String, Value{std::string("text")}, 5000}});
        EXPECT_LE(store.held_bytes(), 4096u);
        EXPECT_GT(store.dropped(), 0u);
        // Nothing may vanish uncounted: 200 numbers and one string make 201, either held or
        // dropped.
        EXPECT_EQ(store.held() + store.dropped(), 201u);
    }
    NodeStore store(path, 4096);
    EXPECT_EQ(store.last_bdseq(), 255u);
    int64_t last_id = 0;
    // The limit of 1000 is above the 201 values ever stored, so this returns all that are held.
    const auto kept = store.oldest(1000, last_id);
    ASSERT_EQ(kept.size(), store.held());
    // The loop stops before the last entry, which is a string and would make std::get<int64_t>
    // throw. Steps of exactly 1 show that there is no gap among the numbers, so any dropped ones
    // came from the old end.
    for (std::size_t i = 1; i + 1 < kept.size(); ++i)
        EXPECT_EQ(std::get<int64_t>(kept[i].value), std::get<int64_t>(kept[i - 1].value) + 1); // oldest dropped
    EXPECT_EQ(std::get<int64_t>(kept[kept.size() - 2].value), 199);
    EXPECT_EQ(std::get<std::string>(kept.back().value), "text");
    // The entry with the given id, 199, is removed along with all older ones, which leaves only
    // the string.
    store.forget_through(kept[kept.size() - 2].id);
    EXPECT_EQ(store.held(), 1u);
    EXPECT_EQ(store.oldest(10, last_id).size(), 1u);
}

} // namespace
} // namespace plc_host::mqtt
