// SPDX-License-Identifier: Apache-2.0
// standard_functions.cpp - the standard functions that the program's
// networks and the library blocks call, and TIME arithmetic and order.
//
// Every function shares one frame: EN FALSE writes FALSE to ENO and gives
// FALSE or 0 without looking at an input; otherwise ENO gets TRUE and the
// inputs are worked through in order, stopping at the first one that
// decides the result. Nothing here keeps state, so the cycle thread and a
// test may call them freely.
#include "application/quorvalin.h"

#include <cstdint>

namespace {

// The frame up to the inputs: false when the function must return at once
// (EN FALSE), the ENO written in both cases. A null array counts as empty.
bool standard_frame(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT &n, const void *in)
{
    if (eno != nullptr)
        *eno = en ? 1 : 0;
    if (in == nullptr)
        n = 0;
    return en != 0;
}

// Adjacent-pair chain: TRUE when relation(IN(i), IN(i+1)) holds for every
// pair; the first failing pair ends the walk.
template <class T, class Relation>
PLC_BOOL chain(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const T *in, Relation relation)
{
    if (!standard_frame(en, eno, n, in))
        return 0;
    for (PLC_UINT i = 1; i < n; ++i) {
        if (!relation(in[i - 1], in[i]))
            return 0;
    }
    return 1;
}

// Two's-complement wrap without signed overflow.
int32_t wrapping_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr int32_t nanoseconds_per_second = 1000000000;

} // namespace

PLC_BOOL LT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in)
{
    return chain(en, eno, n, in, [](PLC_DINT a, PLC_DINT b) { return a < b; });
}

PLC_BOOL LE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in)
{
    return chain(en, eno, n, in, [](PLC_DINT a, PLC_DINT b) { return a <= b; });
}

PLC_BOOL GT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in)
{
    return chain(en, eno, n, in, [](PLC_DINT a, PLC_DINT b) { return a > b; });
}

PLC_BOOL GE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in)
{
    return chain(en, eno, n, in, [](PLC_DINT a, PLC_DINT b) { return a >= b; });
}

PLC_BOOL LE_TIME(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_TIME *in)
{
    return chain(en, eno, n, in, plc_time_le);
}

PLC_BOOL EQ__BOOL__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_UINT *in)
{
    if (!standard_frame(en, eno, n, in))
        return 0;
    for (PLC_UINT i = 1; i < n; ++i) {
        if (in[i] != in[0])
            return 0;
    }
    return 1;
}

PLC_DINT ADD__DINT__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in)
{
    if (!standard_frame(en, eno, n, in) || n == 0)
        return 0;
    PLC_DINT sum = in[0];
    for (PLC_UINT i = 1; i < n; ++i)
        sum = wrapping_add(sum, in[i]);
    return sum;
}

PLC_UINT ADD__UINT__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_UINT *in)
{
    if (!standard_frame(en, eno, n, in) || n == 0)
        return 0;
    PLC_UINT sum = in[0];
    for (PLC_UINT i = 1; i < n; ++i)
        sum = static_cast<PLC_UINT>(sum + in[i]);
    return sum;
}

PLC_BOOL AND__BOOL__BOOL(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_BOOL *in)
{
    if (!standard_frame(en, eno, n, in))
        return 0;
    if (n == 0)
        return 1;
    PLC_BOOL result = in[0];
    for (PLC_UINT i = 1; i < n && result; ++i)
        result = in[i] ? 1 : 0;
    return result;
}

// Each step at most once, with strict bounds: a nanoseconds field of exactly
// one second either way stays as it is. The timer's deadlines and elapsed
// times are defined by this rule, so it is not a full reduction.
PLC_TIME plc_time_normalize(PLC_TIME t)
{
    if (t.nsec < -nanoseconds_per_second || (t.sec > 0 && t.nsec < 0)) {
        t.sec = wrapping_sub(t.sec, 1);
        t.nsec = wrapping_add(t.nsec, nanoseconds_per_second);
    }
    if (t.nsec > nanoseconds_per_second || (t.sec < 0 && t.nsec > 0)) {
        t.sec = wrapping_add(t.sec, 1);
        t.nsec = wrapping_sub(t.nsec, nanoseconds_per_second);
    }
    return t;
}

PLC_TIME plc_time_add(PLC_TIME a, PLC_TIME b)
{
    return plc_time_normalize(PLC_TIME{wrapping_add(a.sec, b.sec), wrapping_add(a.nsec, b.nsec)});
}

PLC_TIME plc_time_sub(PLC_TIME a, PLC_TIME b)
{
    return plc_time_normalize(PLC_TIME{wrapping_sub(a.sec, b.sec), wrapping_sub(a.nsec, b.nsec)});
}

// Compared as stored, seconds first, without normalising.
bool plc_time_le(PLC_TIME a, PLC_TIME b)
{
    return a.sec < b.sec || (a.sec == b.sec && a.nsec <= b.nsec);
}
