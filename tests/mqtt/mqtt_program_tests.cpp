// SPDX-License-Identifier: Apache-2.0
// mqtt_program_tests.cpp - the program slot's hooks of the MQTT front end,
// over the simulated module (the test fires the cycles) and a mosquitto
// broker of the test's own on a free loopback port: a program stop takes
// the device offline with DDEATH, a start brings a new DBIRTH, and seq
// counts on through both.
#include "host/session/session_fixture.h"

#include "host/mqtt/mqtt_front_end.h"
#include "host/mqtt/sparkplug_payload.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// Two sides share the broker: the front end under test publishes, and a plain mosquitto client
// records what arrives. The client's callbacks run on the library's network thread and fill a list
// under a mutex, while the test thread polls copies of that list. Between polls the test thread
// moves the simulated clock, so progress depends on the test asking for it. The order of setup
// matters: broker, confirmed subscription, session, then front end.
extern char **environ;

namespace {

using namespace plc_host;
using plc_host::mqtt::decode_payload;
using plc_host::mqtt::InPayload;

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed again so that the broker can bind the same number.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// mosquitto for anonymous clients on 127.0.0.1:port, ended with the test.
class Broker {
public:
    Broker() : port_(free_port())
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the broker is spawned and reads it. Naming the current user matters
        // when the tests run as root, since mosquitto would otherwise switch to an account of its
        // own.
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\nuser "
                             << getpwuid(getuid())->pw_name << "\n";
        const char *argv[] = {"mosquitto", "-c", conf_.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        // Must follow the open: descriptor 2 becomes a copy of 1, which by then is /dev/null.
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        // posix_spawnp returns an error number instead of setting errno. With pid_ at -1 both the
        // wait below and the destructor's kill are skipped.
        if (posix_spawnp(&pid_, "mosquitto", &quiet, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
        for (int i = 0; i < 300 && pid_ > 0 && !accepts(port_); ++i)
            usleep(50'000); // a guard of 15 s for a busy machine
    }
    ~Broker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    int port_;
    std::string conf_ = "broker.conf"; // in the test's scratch directory
    pid_t pid_ = -1;
};

// Every message of the group, in arrival order.
class Subscriber {
public:
    explicit Subscriber(int port)
    {
        // A null client id makes the library generate one, which it allows only with a clean
        // session. The last argument comes back as `self` in the callbacks.
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *me = static_cast<Subscriber *>(self);
            const auto payload = decode_payload(m->payload, static_cast<std::size_t>(m->payloadlen));
            std::lock_guard lock(me->mutex_);
            // A payload that does not decode is still stored, as a default InPayload, so counting
            // by topic sees it.
            me->messages_.emplace_back(m->topic, payload.value_or(InPayload{}));
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto *me = static_cast<Subscriber *>(self);
            std::lock_guard lock(me->mutex_);
            me->subscribed_ = true;
            me->changed_.notify_all();
        });
        // Subscribing from the connect callback waits until the connection is up, and repeats the
        // subscription after a reconnect.
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *, int) {
            mosquitto_subscribe(m, nullptr, "spBv1.0/plc/#", 1);
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber()
    {
        // Disconnecting first lets the network thread end; loop_stop without force joins it and
        // would otherwise block. After that no callback can touch the members.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // Call before the front end starts, so that its first births are not published ahead of the
    // subscription.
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
    // The slashes on both sides make the kind match a whole topic level. The count covers
    // everything since the subscription, so a second birth is awaited as 2, not 1.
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
            // One step is 20 ms of simulated time, separate from the real sleep below.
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
    ASSERT_TRUE(accepts(broker.port())) << "mosquitto did not start";
    Subscriber subscriber(broker.port());
    ASSERT_TRUE(subscriber.wait_subscribed());

    Session &session = make();
    Console console(false);
    StopRequest stop;
    HostContext context{session, console, stop};
    mqtt::MqttOptions options;
    options.url = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    options.node = "hooks";
    auto front_end = mqtt::make_mqtt_front_end(options, context);
    const auto values = session.subscribe(64);
    session.start();
    front_end->start();

    ASSERT_TRUE(cycles_until(subscriber, *values, "DBIRTH", 1));
    // The hook is called directly while the session keeps running, so cycles can still be fired to
    // wait for the death.
    front_end->program_stopped();
    ASSERT_TRUE(cycles_until(subscriber, *values, "DDEATH", 1));
    const std::size_t data_at_death = subscriber.count("DDATA");
    front_end->program_started(session.run_id());
    ASSERT_TRUE(cycles_until(subscriber, *values, "DBIRTH", 2));

    std::vector<std::string> kinds;
    std::vector<uint64_t> seqs;
    for (const auto &[topic, payload] : subscriber.messages()) {
        const std::string kind = topic.substr(topic.find('/', 8) + 1, 6);
        // Node messages are left out, so the sequence check starts at the first device message.
        if (kind == "NBIRTH" || kind == "NDEATH")
            continue;
        kinds.push_back(kind);
        // 999 lies outside 0..255, so a message without seq breaks the chain: as a successor it
        // equals no remainder of 256, and as a predecessor it asks for 232.
        seqs.push_back(payload.seq.value_or(999));
    }
    // The chain runs across the stop and the restart, and wraps: after 255 the expected value is
    // (255 + 1) % 256 = 0.
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) % 256) << kinds[i] << " " << i;
    const auto death = std::find(kinds.begin(), kinds.end(), "DDEATH");
    // Searching from the death skips the first birth. Without a death both iterators are the end,
    // and the assertion below fails.
    const auto rebirth = std::find(death, kinds.end(), "DBIRTH");
    ASSERT_NE(rebirth, kinds.end());
    EXPECT_EQ(std::count(death, rebirth, "DDATA"), 0) << "no data while the program is stopped";
    EXPECT_EQ(subscriber.count("DDATA"), data_at_death + std::count(rebirth, kinds.end(), "DDATA"));

    front_end->stop();
    session.stop();
    front_end.reset();
}

} // namespace
