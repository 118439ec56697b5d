// SPDX-License-Identifier: Apache-2.0
// io_floor.cpp - the floor of the field I/O round trip: the same loop as
// plc-host --io (read a device's input, let one program cycle pass, write
// its output), written directly on libmodbus with the cycle's period as the
// only delay. Every PERIOD_MS it reads holding registers 10-11 (a DINT,
// high word first) and writes their low word to holding register 0, on the
// same grid as the program's cycle timer. Runs until killed.
//   bench_io_floor HOST PORT PERIOD_MS
#include <modbus/modbus.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_io_floor HOST PORT PERIOD_MS\n");
        return 2;
    }
    modbus_t *ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
    if (!ctx || modbus_set_slave(ctx, 1) == -1 || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "bench_io_floor: cannot connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    const auto period = std::chrono::milliseconds(std::atoi(argv[3]));
    auto next = std::chrono::steady_clock::now();
    uint16_t input[2] = {0, 0};
    for (;;) {
        // The cycle: the value read at its start is the output at its end.
        if (modbus_read_registers(ctx, 10, 2, input) != 2)
            return 1;
        next += period;
        std::this_thread::sleep_until(next);
        if (modbus_write_register(ctx, 0, input[1]) != 1)
            return 1;
    }
}
