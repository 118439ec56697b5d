// SPDX-License-Identifier: Apache-2.0
// relaxed.h - access to memory that another thread may touch at the same time.
//
// Cells, flags bytes and the runtime's shared words are plain exported
// objects (hosts bind to them by name), yet the cycle thread and host
// threads read and write them concurrently. Every such access goes through
// these helpers, which use std::atomic_ref with relaxed ordering: each value
// moves whole at its natural width, nothing is torn below it, and the
// program needs no lock. Ordering between threads comes from the semaphores
// and compare-exchanges, not from these accesses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <class T>
inline T relaxed_load(const T &object)
{
    return std::atomic_ref<T>(const_cast<T &>(object)).load(std::memory_order_relaxed);
}

template <class T>
inline void relaxed_store(T &object, T value)
{
    std::atomic_ref<T>(object).store(value, std::memory_order_relaxed);
}

inline void relaxed_or(uint8_t &flags, uint8_t bits)
{
    std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}

inline void relaxed_and(uint8_t &flags, uint8_t bits)
{
    std::atomic_ref<uint8_t>(flags).fetch_and(bits, std::memory_order_relaxed);
}

namespace relaxed_detail {
inline bool aligned(const void *p, size_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }

// Longer runs (strings, log records): single bytes up to the first aligned
// word of the shared side, then whole machine words, then the last bytes.
using word = uintptr_t;

inline void read_bulk(uint8_t *dst, const uint8_t *shared, size_t n)
{
    while (n > 0 && !aligned(shared, sizeof(word))) {
        *dst++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(shared++)).load(std::memory_order_relaxed);
        --n;
    }
    for (; n >= sizeof(word); n -= sizeof(word), dst += sizeof(word), shared += sizeof(word)) {
        word v = std::atomic_ref<word>(*reinterpret_cast<word *>(const_cast<uint8_t *>(shared)))
                     .load(std::memory_order_relaxed);
        std::memcpy(dst, &v, sizeof v);
    }
    while (n-- > 0)
        *dst++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(shared++)).load(std::memory_order_relaxed);
}

inline void write_bulk(uint8_t *shared, const uint8_t *src, size_t n)
{
    while (n > 0 && !aligned(shared, sizeof(word))) {
        std::atomic_ref<uint8_t>(*shared++).store(*src++, std::memory_order_relaxed);
        --n;
    }
    for (; n >= sizeof(word); n -= sizeof(word), src += sizeof(word), shared += sizeof(word)) {
        word v;
        std::memcpy(&v, src, sizeof v);
        std::atomic_ref<word>(*reinterpret_cast<word *>(shared)).store(v, std::memory_order_relaxed);
    }
    while (n-- > 0)
        std::atomic_ref<uint8_t>(*shared++).store(*src++, std::memory_order_relaxed);
}
}

// Copy n bytes out of shared storage `src` into private memory `dst`.
inline void relaxed_read(void *dst, const void *src, size_t n)
{
    using relaxed_detail::aligned;
    const void *s = src;
    if (n == 1) {
        uint8_t v = relaxed_load(*static_cast<const uint8_t *>(s));
        std::memcpy(dst, &v, 1);
    } else if (n == 2 && aligned(s, 2)) {
        uint16_t v = relaxed_load(*static_cast<const uint16_t *>(s));
        std::memcpy(dst, &v, 2);
    } else if ((n == 4 || n == 8) && aligned(s, 4)) {
        for (size_t i = 0; i < n; i += 4) {
            uint32_t v = relaxed_load(*reinterpret_cast<const uint32_t *>(static_cast<const char *>(s) + i));
            std::memcpy(static_cast<char *>(dst) + i, &v, 4);
        }
    } else {
        relaxed_detail::read_bulk(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(s), n);
    }
}

// Copy n bytes from private memory `src` into shared storage `dst`.
inline void relaxed_write(void *dst, const void *src, size_t n)
{
    using relaxed_detail::aligned;
    if (n == 1) {
        uint8_t v;
        std::memcpy(&v, src, 1);
        relaxed_store(*static_cast<uint8_t *>(dst), v);
    } else if (n == 2 && aligned(dst, 2)) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        relaxed_store(*static_cast<uint16_t *>(dst), v);
    } else if ((n == 4 || n == 8) && aligned(dst, 4)) {
        for (size_t i = 0; i < n; i += 4) {
            uint32_t v;
            std::memcpy(&v, static_cast<const char *>(src) + i, 4);
            relaxed_store(*reinterpret_cast<uint32_t *>(static_cast<char *>(dst) + i), v);
        }
    } else {
        relaxed_detail::write_bulk(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
    }
}

// Copy between two shared places (a forced value to its real storage).
inline void relaxed_copy(void *dst, const void *src, size_t n)
{
    unsigned char staging[128];
    while (n > 0) {
        size_t piece = n < sizeof staging ? n : sizeof staging;
        relaxed_read(staging, src, piece);
        relaxed_write(dst, staging, piece);
        dst = static_cast<char *>(dst) + piece;
        src = static_cast<const char *>(src) + piece;
        n -= piece;
    }
}
