// SPDX-License-Identifier: Apache-2.0
// quorvalin.h - records of the program instance and of its embedded blocks,
// produced from the cell lists, and the application's internal functions.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "application/cells.h"
#include "application/quorvalin_cells.h"
#include "plc_module.h"

#define PLC_CELL_TYPE_BOOL PLC_BOOL_CELL
#define PLC_CELL_TYPE_SINT PLC_SINT_CELL
#define PLC_CELL_TYPE_UINT PLC_UINT_CELL
#define PLC_CELL_TYPE_DINT PLC_DINT_CELL
#define PLC_CELL_TYPE_TIME PLC_TIME_CELL
#define PLC_CELL_TYPE_STRING PLC_STRING_CELL

#define QUORVALIN_DECLARE_BLOCK_CELL(I, MEMBER, TYPE, INIT, RETAIN) PLC_CELL_TYPE_##TYPE MEMBER;
#define QUORVALIN_DECLARE_VAR(NAME, TYPE, INIT) PLC_CELL_TYPE_##TYPE NAME;
#define QUORVALIN_DECLARE_BLOCK(NAME, BLOCK_TYPE) BLOCK_TYPE NAME;

struct TON {
    TON_CELLS(QUORVALIN_DECLARE_BLOCK_CELL, _)
};

struct R_TRIG {
    R_TRIG_CELLS(QUORVALIN_DECLARE_BLOCK_CELL, _)
};

struct QUORVALIN {
    QUORVALIN_MEMBERS(QUORVALIN_DECLARE_VAR, QUORVALIN_DECLARE_BLOCK)
};

// Whether a cell list's RETAIN column asks for the retain flag, given the
// initialisation's retain argument.
#define PLC_RETAIN_ARG(retain) ((retain) != 0)
#define PLC_RETAIN_ALWAYS(retain) true

// Embedded blocks (internal to the application). Initialisation sets EN and
// ENO TRUE and every other cell to its listed value; the body is one
// evaluation, every write guarded.
void R_TRIG_init__(R_TRIG *data, PLC_BOOL retain);
void R_TRIG_body__(R_TRIG *data);
// On-delay timer; reads __CURRENT_TIME as the time of the evaluation.
void TON_init__(TON *data, PLC_BOOL retain);
void TON_body__(TON *data);

// Standard functions. Core form: EN, optional ENO (null when not wanted),
// the input count n and an array holding the n inputs (may be null when n
// is 0). EN FALSE writes FALSE to ENO and gives FALSE / 0 without reading an
// input; n <= 1 reads at most IN1: the comparisons and EQ give TRUE, ADD and
// AND give IN1. With n = 0 there is no IN1: ADD gives 0 and AND gives TRUE,
// the empty sum and the empty conjunction, rather than reading a missing
// input. A null array with n > 0 counts as n = 0.
PLC_BOOL LT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in);
PLC_BOOL LE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in);
PLC_BOOL GT__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in);
PLC_BOOL GE__BOOL__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in);
PLC_DINT ADD__DINT__DINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_DINT *in);
PLC_UINT ADD__UINT__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_UINT *in);
PLC_BOOL EQ__BOOL__UINT(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_UINT *in);
PLC_BOOL AND__BOOL__BOOL(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_BOOL *in);
PLC_BOOL LE_TIME(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, const PLC_TIME *in);

// Call form with the inputs written out, as the networks use them:
//   GE__BOOL__DINT(en, &eno, 2, level, target)
// The inputs are gathered into an array on the stack; n larger than the
// number of inputs written counts only those written, so no call can make
// a function read past its inputs.
namespace plc_standard_detail {
template <class T, class... In>
inline std::array<T, sizeof...(In)> gather(In... in)
{
    return std::array<T, sizeof...(In)>{static_cast<T>(in)...};
}
template <std::size_t Supplied>
inline PLC_UINT clamp_count(PLC_UINT n)
{
    return n < Supplied ? n : static_cast<PLC_UINT>(Supplied);
}
} // namespace plc_standard_detail

#define PLC_STANDARD_CALL_FORM(RESULT, NAME, INPUT, ACCEPTS)                                  \
    template <class... In>                                                                    \
        requires(ACCEPTS)                                                                     \
    inline RESULT NAME(PLC_BOOL en, PLC_BOOL *eno, PLC_UINT n, In... in)                      \
    {                                                                                         \
        const auto inputs = plc_standard_detail::gather<INPUT>(in...);                        \
        return NAME(en, eno, plc_standard_detail::clamp_count<sizeof...(In)>(n),              \
                    inputs.empty() ? nullptr : inputs.data());                                \
    }

#define PLC_SCALAR_INPUTS ((std::is_arithmetic_v<In> || std::is_enum_v<In>) && ...)
#define PLC_TIME_INPUTS (std::is_same_v<In, PLC_TIME> && ...)

PLC_STANDARD_CALL_FORM(PLC_BOOL, LT__BOOL__DINT, PLC_DINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, LE__BOOL__DINT, PLC_DINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, GT__BOOL__DINT, PLC_DINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, GE__BOOL__DINT, PLC_DINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_DINT, ADD__DINT__DINT, PLC_DINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_UINT, ADD__UINT__UINT, PLC_UINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, EQ__BOOL__UINT, PLC_UINT, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, AND__BOOL__BOOL, PLC_BOOL, PLC_SCALAR_INPUTS)
PLC_STANDARD_CALL_FORM(PLC_BOOL, LE_TIME, PLC_TIME, PLC_TIME_INPUTS)

#undef PLC_STANDARD_CALL_FORM
#undef PLC_SCALAR_INPUTS
#undef PLC_TIME_INPUTS

// TIME arithmetic, field by field in wrapping 32-bit arithmetic, each
// followed by the normalisation; and the order LE_TIME uses.
PLC_TIME plc_time_add(PLC_TIME a, PLC_TIME b);
PLC_TIME plc_time_sub(PLC_TIME a, PLC_TIME b);
PLC_TIME plc_time_normalize(PLC_TIME t);
bool plc_time_le(PLC_TIME a, PLC_TIME b);
