// SPDX-License-Identifier: Apache-2.0
// io_sim_main.cpp - plc-io-sim, a field device to commission plc-host's
// field I/O without hardware: a Modbus TCP or RTU server (libmodbus) with
// coils, discrete inputs, holding and input registers, all 0 at start.
//
// A person or a script drives it on standard input, one command a line,
// each answered with one line on standard output:
//   set TABLE ADDRESS VALUE...   "ok"  (the device's inputs: TABLE is coil,
//                                discrete_input, holding_register or
//                                input_register; several values fill
//                                consecutive addresses)
//   get TABLE ADDRESS [COUNT]    "TABLE ADDRESS: V1 V2 ..." (the outputs a
//                                master wrote)
//   delay MS                     "ok": answer every request MS late (a slow device)
//   mute on|off                  "ok": stop answering altogether (a dead device)
//   quit                         ends it (so does the end of standard input)
// A bad command is answered "error: reason". Requests for another unit id
// get no answer. The start line is "plc-io-sim: serving unit N on ADDR:PORT"
// or "... on PATH".
#include <CLI/CLI.hpp>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTableSize = 10000;
constexpr int kMaxClients = 16;

struct Sim {
    modbus_mapping_t *map = nullptr;
    int delay_ms = 0;
    bool mute = false;
};

// One command line; returns false for quit.
bool command(Sim &sim, const std::string &line)
{
    std::istringstream in(line);
    std::string verb, table;
    in >> verb;
    if (verb.empty())
        return true;
    if (verb == "quit")
        return false;
    auto answer = [](const std::string &text) {
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    if (verb == "delay" || verb == "mute") {
        std::string value;
        in >> value;
        if (verb == "delay")
            sim.delay_ms = std::clamp(std::atoi(value.c_str()), 0, 60000);
        else
            sim.mute = value == "on";
        answer("ok");
        return true;
    }
    long address = -1;
    in >> table >> address;
    uint8_t *bits = nullptr;
    uint16_t *registers = nullptr;
    if (table == "coil")
        bits = sim.map->tab_bits;
    else if (table == "discrete_input")
        bits = sim.map->tab_input_bits;
    else if (table == "holding_register")
        registers = sim.map->tab_registers;
    else if (table == "input_register")
        registers = sim.map->tab_input_registers;
    if ((!bits && !registers) || address < 0 || address >= kTableSize || (verb != "set" && verb != "get")) {
        answer("error: use set TABLE ADDRESS VALUE... | get TABLE ADDRESS [COUNT] | delay MS | mute on|off | quit");
        return true;
    }
    if (verb == "set") {
        std::vector<long> values;
        for (long v; in >> v;)
            values.push_back(v);
        if (values.empty() || address + static_cast<long>(values.size()) > kTableSize) {
            answer("error: set needs values within the table");
            return true;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (bits)
                bits[address + static_cast<long>(i)] = values[i] != 0;
            else
                registers[address + static_cast<long>(i)] = static_cast<uint16_t>(values[i]);
        }
        answer("ok");
        return true;
    }
    long count = 1;
    in >> count;
    count = std::clamp(count, 1L, kTableSize - address);
    std::string text = table + " " + std::to_string(address) + ":";
    for (long i = 0; i < count; ++i)
        text += " " + std::to_string(bits ? bits[address + i] : registers[address + i]);
    answer(text);
    return true;
}

// The unit id a request is for, -1 when the frame is too short to say.
int unit_of(modbus_t *ctx, const uint8_t *request, int length)
{
    const int offset = modbus_get_header_length(ctx) - 1;
    return length > offset ? request[offset] : -1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string tcp, rtu, parity = "even";
    int unit = 1, baud = 19200, data_bits = 8, stop_bits = 1;
    CLI::App app("plc-io-sim: a Modbus TCP or RTU device for commissioning plc-host's field I/O; commands on standard "
                 "input (set, get, delay, mute, quit)");
    auto *tcp_option = app.add_option("--tcp", tcp, "serve Modbus TCP on [ADDR:]PORT (ADDR 127.0.0.1; port 0: a free one)");
    app.add_option("--rtu", rtu, "serve Modbus RTU on this serial line")->excludes(tcp_option);
    app.add_option("--unit", unit, "the unit id answered (default 1)")->check(CLI::Range(1, 247));
    app.add_option("--baud", baud, "serial line: baud rate (default 19200)");
    app.add_option("--parity", parity, "serial line: none, even or odd (default even)")
        ->check(CLI::IsMember({"none", "even", "odd"}));
    app.add_option("--data-bits", data_bits, "serial line: 7 or 8")->check(CLI::Range(7, 8));
    app.add_option("--stop-bits", stop_bits, "serial line: 1 or 2")->check(CLI::Range(1, 2));
    CLI11_PARSE(app, argc, argv);
    if (tcp.empty() == rtu.empty()) {
        std::fputs("plc-io-sim: give --tcp [ADDR:]PORT or --rtu PATH\n", stderr);
        return 2;
    }

    Sim sim;
    sim.map = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
    modbus_t *ctx = nullptr;
    int listener = -1;
    std::vector<int> clients;
    if (!tcp.empty()) {
        const std::size_t colon = tcp.rfind(':');
        const std::string address = colon == std::string::npos ? "127.0.0.1" : tcp.substr(0, colon);
        const int port = std::atoi(tcp.substr(colon == std::string::npos ? 0 : colon + 1).c_str());
        ctx = modbus_new_tcp(address.c_str(), port);
        listener = ctx ? modbus_tcp_listen(ctx, kMaxClients) : -1;
        if (listener < 0) {
            std::fprintf(stderr, "plc-io-sim: cannot listen on %s: %s\n", tcp.c_str(), modbus_strerror(errno));
            return 1;
        }
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &size);
        std::printf("plc-io-sim: serving unit %d on %s:%d\n", unit, address.c_str(), ntohs(bound.sin_port));
    } else {
        ctx = modbus_new_rtu(rtu.c_str(), baud, parity == "none" ? 'N' : parity == "even" ? 'E' : 'O', data_bits,
                             stop_bits);
        if (!ctx || modbus_set_slave(ctx, unit) == -1 || modbus_connect(ctx) == -1) {
            std::fprintf(stderr, "plc-io-sim: cannot open %s: %s\n", rtu.c_str(), modbus_strerror(errno));
            return 1;
        }
        std::printf("plc-io-sim: serving unit %d on %s\n", unit, rtu.c_str());
    }
    std::fflush(stdout);

    std::string pending;
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(0, &read_set);
        int top = 0;
        const int serial_fd = rtu.empty() ? -1 : modbus_get_socket(ctx);
        for (int fd : clients)
            FD_SET(fd, &read_set), top = std::max(top, fd);
        if (listener >= 0)
            FD_SET(listener, &read_set), top = std::max(top, listener);
        if (serial_fd >= 0)
            FD_SET(serial_fd, &read_set), top = std::max(top, serial_fd);
        if (select(top + 1, &read_set, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (FD_ISSET(0, &read_set)) {
            char chunk[4096];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<std::size_t>(n));
            bool go_on = true;
            for (std::size_t end; go_on && (end = pending.find('\n')) != std::string::npos;) {
                go_on = command(sim, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            if (!go_on)
                break;
            if (pending.size() > 4096)
                pending.clear(); // no line is that long
        }
        if (listener >= 0 && FD_ISSET(listener, &read_set)) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0 && clients.size() < kMaxClients)
                clients.push_back(fd);
            else if (fd >= 0)
                close(fd);
        }
        std::vector<int> ready;
        for (int fd : clients)
            if (FD_ISSET(fd, &read_set))
                ready.push_back(fd);
        if (serial_fd >= 0 && FD_ISSET(serial_fd, &read_set))
            ready.push_back(serial_fd);
        for (int fd : ready) {
            modbus_set_socket(ctx, fd);
            const int length = modbus_receive(ctx, request);
            if (length < 0 && fd != serial_fd) {
                close(fd);
                clients.erase(std::find(clients.begin(), clients.end(), fd));
                continue;
            }
            if (length == 0 && fd == serial_fd) {
                // A request for another unit: libmodbus would take the next
                // frame on the line for that unit's reply and drop it, but
                // the next frame may well be a request for us. A fresh
                // context on the same open line forgets it.
                modbus_t *fresh = modbus_new_rtu(rtu.c_str(), baud, parity == "none" ? 'N' : parity == "even" ? 'E' : 'O',
                                                 data_bits, stop_bits);
                if (fresh) {
                    modbus_set_slave(fresh, unit);
                    modbus_set_socket(fresh, serial_fd);
                    modbus_free(ctx); // not closed: the line stays open
                    ctx = fresh;
                }
                continue;
            }
            if (length <= 0 || sim.mute || unit_of(ctx, request, length) != unit)
                continue; // another unit's request gets no answer
            if (sim.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(sim.delay_ms));
            modbus_reply(ctx, request, length, sim.map);
        }
    }
    for (int fd : clients)
        close(fd);
    if (listener >= 0)
        close(listener);
    if (rtu.empty())
        modbus_close(ctx);
    else
        close(modbus_get_socket(ctx)); // the line's settings are left as they are
    modbus_free(ctx);
    modbus_mapping_free(sim.map);
    return 0;
}
