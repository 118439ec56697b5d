// SPDX-License-Identifier: Apache-2.0
// host_reader.h - the debug reader loop a host runs on its own thread
// (wait, copy the packed values, give the buffer back), shared by the tests
// against the simulated and the native platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "plc_module.h"

struct Delivery {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

// The reader loop a host runs: wait, decode, give the buffer back.
struct Reader {
    std::mutex lock;
    std::vector<Delivery> deliveries;
    std::atomic<int> final_result{-1};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            for (;;) {
                uint32_t tick = 0, size = 0;
                void *buffer = nullptr;
                if (GetDebugData(&tick, &size, &buffer) != 0) {
                    final_result = 1;
                    return;
                }
                const auto *bytes = static_cast<const uint8_t *>(buffer);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    deliveries.push_back({tick, std::vector<uint8_t>(bytes, bytes + size)});
                }
                FreeDebugData();
            }
        });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return deliveries.size();
    }
};
