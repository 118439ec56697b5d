// SPDX-License-Identifier: Apache-2.0
// mqtt_program_tests.cpp - the program slot's hooks of the MQTT front end,
// over the simulated module (the test fires the cycles) and the tests'
// mosquitto broker on a free loopback port: a program stop takes
// the device offline with DDEATH, a start brings a new DBIRTH, and seq
// counts on through both.
#include "host/session/session_fixture.h"

#include "host/mqtt/mqtt_front_end.h"
#include "host/mqtt/sparkplug_payload.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace plc_host;
using plc_host::mqtt::decode_payload;
using plc_host::mqtt::InPayload;

// The tests' one broker (tests/support/plctest/broker.py): mosquitto on a
// free loopback port with the tests' user and password, started in the
// scratch directory by `python3 -m plctest.broker`, which prints its port
// and runs until its standard input closes.
class Broker {
public:
    static constexpr const char *kUser = "plc", *kPassword = "s3cret-for-tests";

    Broker()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string python_path = "PYTHONPATH=" PLC_TEST_SUPPORT_DIR;
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "PYTHONPATH=", 11) != 0)
                envp.push_back(*e);
        envp.push_back(const_cast<char *>(python_path.c_str()));
        envp.push_back(nullptr);
        const char *argv[] = {PLC_TEST_PYTHON, "-m", "plctest.broker", ".", nullptr};
        posix_spawn_file_actions_t streams;
        posix_spawn_file_actions_init(&streams);
        posix_spawn_file_actions_adddup2(&streams, in[0], 0);
        posix_spawn_file_actions_adddup2(&streams, out[1], 1);
        if (posix_spawn(&pid_, PLC_TEST_PYTHON, &streams, nullptr, const_cast<char **>(argv), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&streams);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // "broker PORT" once it listens (the script's own guard bounds the wait).
        std::string line;
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line.starts_with("broker "))
            port_ = std::stoi(line.substr(7));
    }
    ~Broker()
    {
        if (stdin_ >= 0)
            close(stdin_); // the script stops the broker and ends
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    int stdin_ = -1;
    pid_t pid_ = -1;
};

// Every message of the group, in arrival order.
class Subscriber {
public:
    explicit Subscriber(int port)
    {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *me = static_cast<Subscriber *>(self);
            const auto payload = decode_payload(m->payload, static_cast<std::size_t>(m->payloadlen));
            std::lock_guard lock(me->mutex_);
            me->messages_.emplace_back(m->topic, payload.value_or(InPayload{}));
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto *me = static_cast<Subscriber *>(self);
            std::lock_guard lock(me->mutex_);
            me->subscribed_ = true;
            me->changed_.notify_all();
        });
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *, int) {
            mosquitto_subscribe(m, nullptr, "spBv1.0/plc/#", 1);
        });
        mosquitto_username_pw_set(mosq_, Broker::kUser, Broker::kPassword);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool wait_subscribed()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 15s, [this] { return subscribed_; });
    }
    std::vector<std::pair<std::string, InPayload>> messages()
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t count(const std::string &kind)
    {
        std::size_t n = 0;
        for (const auto &[topic, payload] : messages())
            n += topic.find("/" + kind + "/") != std::string::npos;
        return n;
    }

private:
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::vector<std::pair<std::string, InPayload>> messages_;
};

class MqttProgramHooks : public SessionOverSim {
protected:
    // Fires cycles until the subscriber holds `count` messages of the kind.
    bool cycles_until(Subscriber &subscriber, Subscription &values, const std::string &kind, std::size_t count)
    {
        for (int i = 0; i < 400; ++i) { // at 50 ms per loop of the front end: a generous guard
            if (subscriber.count(kind) >= count)
                return true;
            sim_clock_set_ns(sim_clock_now_ns() + 20'000'000);
            if (!next_buffer(values))
                return false;
            std::this_thread::sleep_for(10ms); // the front end's turn, not a timing assertion
        }
        return false;
    }
};

TEST_F(MqttProgramHooks, AStoppedProgramDiesAndAStartedOneIsBornAgainWithSeqCountingOn)
{
    Broker broker;
    ASSERT_NE(broker.port(), 0) << "the broker did not start";
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.wait_subscribed());

    Session &session = make();
    Console console(false);
    StopRequest stop;
    HostContext context{session, console, stop};
    mqtt::MqttOptions options;
    options.url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    options.node = "hooks";
    {
        std::ofstream credentials("credentials");
        credentials << Broker::kUser << "\n" << Broker::kPassword << "\n";
    }
    std::filesystem::permissions("credentials", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    options.credentials_file = "credentials";
    auto front_end = mqtt::make_mqtt_front_end(options, context);
    const auto values = session.subscribe(64);
    session.start();
    front_end->start();

    ASSERT_TRUE(cycles_until(subscriber, *values, "DBIRTH", 1));
    front_end->program_stopped();
    ASSERT_TRUE(cycles_until(subscriber, *values, "DDEATH", 1));
    const std::size_t data_at_death = subscriber.count("DDATA");
    front_end->program_started(session.run_id());
    ASSERT_TRUE(cycles_until(subscriber, *values, "DBIRTH", 2));

    std::vector<std::string> kinds;
    std::vector<uint64_t> seqs;
    for (const auto &[topic, payload] : subscriber.messages()) {
        const std::string kind = topic.substr(topic.find('/', 8) + 1, 6);
        if (kind == "NBIRTH" || kind == "NDEATH")
            continue;
        kinds.push_back(kind);
        seqs.push_back(payload.seq.value_or(999));
    }
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) % 256) << kinds[i] << " " << i;
    const auto death = std::find(kinds.begin(), kinds.end(), "DDEATH");
    const auto rebirth = std::find(death, kinds.end(), "DBIRTH");
    ASSERT_NE(rebirth, kinds.end());
    EXPECT_EQ(std::count(death, rebirth, "DDATA"), 0) << "no data while the program is stopped";
    EXPECT_EQ(subscriber.count("DDATA"), data_at_death + std::count(rebirth, kinds.end(), "DDATA"));

    front_end->stop();
    session.stop();
    front_end.reset();
}

} // namespace
