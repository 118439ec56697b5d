// SPDX-License-Identifier: Apache-2.0
// py_ext.cpp - the one-slot Python request exchange between the cycle and a
// host thread.
//
// Python blocks run on the cycle thread and capture their request in their
// own cells; once per cycle that holds the Python lock they take over an
// answer and queue a request into the single slot. The host's Python thread
// sits in PythonIterator: it delivers the answer to the text it received in
// its previous call, then sleeps on the wake-up semaphore until a request is
// queued. The cycle never waits: it only tries the lock, and holds it from
// __retrieve_py_ext to __publish_py_ext when the try succeeds.
//
// Two points the basic design leaves open are closed here:
//  - the text handed to the host is always followed by a zero byte that lies
//    outside the cell's flags byte: a full-length (126-character) or forced
//    text is handed out as a terminated copy in a buffer owned by the
//    exchange;
//  - several active blocks share the slot without losing requests: a block
//    queues only into a free slot, otherwise it keeps its capture and tries
//    again in a later cycle. The first block turned away holds a claim on the
//    next free slot, so a polling block that re-queues every answer cannot
//    starve the others.
#include "python_bridge/py_ext.h"

#include <cstring>

#include "application/cells.h"
#include "runtime/relaxed.h"

PYTHON_EVAL *EvalFBs[1] = {nullptr};
uint32_t Current_PLC_EvalFB = 0;
uint32_t Current_Python_EvalFB = 0;
uint32_t PythonState = 0;

namespace {

// The block that was first turned away from a held slot and gets the next
// free one; cycle thread only. The claim lapses in any locked cycle in which
// the claimant does not ask for the slot again (it stopped being evaluated,
// or no longer wants to queue), so a vanished block never blocks the others.
PYTHON_EVAL *slot_claimant = nullptr;
bool slot_claimant_asked = false;

// Terminated copy of a text that cannot be terminated in place. The host
// reads it only until its next call of PythonIterator.
char handed_out_text[PLC_STRING_CHARS + 1];

PYTHON_EVAL *slot_load(uint32_t index) { return relaxed_load(EvalFBs[index]); }
void slot_store(uint32_t index, PYTHON_EVAL *block) { relaxed_store(EvalFBs[index], block); }

bool exchange_closed() { return (relaxed_load(PythonState) & PYTHON_CLOSED) != 0; }

// May `block` queue now? Only into an empty slot (or one that still names
// the block itself, e.g. after its REQ_STATE was forced back to idle), and
// only when no other block holds the claim on it.
bool slot_free_for(const PYTHON_EVAL *block)
{
    PYTHON_EVAL *holder = slot_load(relaxed_load(Current_PLC_EvalFB));
    bool slot_free = holder == nullptr || holder == block;
    bool claim_allows = slot_claimant == nullptr || slot_claimant == block;
    return slot_free && claim_allows;
}

void queue_request(PYTHON_EVAL *block, bool poll)
{
    slot_store(relaxed_load(Current_PLC_EvalFB), block);
    PLC_SET(block->EXCHANGE_TEXT, PLC_GET(block->CAPTURED_SCRIPT));
    if (poll)
        PLC_SET(block->CAPTURED, 0);
    else
        PLC_SET(block->DONE, 0);
    PLC_SET(block->REQ_STATE, PYTHON_REQ_QUEUED);
    relaxed_store(PythonState, relaxed_load(PythonState) | PYTHON_WAKE);
    relaxed_store(Current_PLC_EvalFB, 0u);
    if (slot_claimant == block)
        slot_claimant = nullptr;
}

// The answer as a string value: at most 126 characters, read no further than
// its terminator; a null answer is the empty string.
PLC_STRING answer_value(const char *answer)
{
    PLC_STRING value{};
    if (answer == nullptr)
        return value;
    size_t count = 0;
    while (count < PLC_STRING_CHARS && answer[count] != '\0')
        ++count;
    value.len = static_cast<uint8_t>(count);
    std::memcpy(value.body, answer, count);
    return value;
}

// Write the answer into EXCHANGE_TEXT. Unforced, the length byte becomes
// the answer's length; forced, it stays and its count (at most 126) of the
// answer's characters is written, zero bytes after the answer's end. The
// exchange writes the forced cell on purpose: this is the host's answer,
// not a write of the program, which a force would hold off.
void deliver_answer(PYTHON_EVAL *block, const PLC_STRING &answer)
{
    PLC_STRING_CELL &cell = block->EXCHANGE_TEXT;
    PLC_STRING value = plc_value_load(cell.value);
    size_t count = answer.len;
    if (plc_cell_forced(cell))
        count = value.len < PLC_STRING_CHARS ? value.len : PLC_STRING_CHARS;
    else
        value.len = answer.len;
    // answer.body is zero after the answer's end.
    std::memcpy(value.body, answer.body, count);
    plc_value_store(cell.value, value);
}

// The zero-terminated text of EXCHANGE_TEXT for the host. A shorter text is
// terminated in place (inside the string value, before the flags byte); a
// full-length text, or one that is forced and so must not be written, goes
// out as a copy. A length byte above 126 (only a forced value can hold one)
// counts as 126.
const char *text_for_host(PYTHON_EVAL *block)
{
    PLC_STRING_CELL &cell = block->EXCHANGE_TEXT;
    PLC_STRING value = plc_value_load(cell.value);
    size_t length = value.len < PLC_STRING_CHARS ? value.len : PLC_STRING_CHARS;
    if (length < PLC_STRING_CHARS && !plc_cell_forced(cell)) {
        relaxed_store(cell.value.body[length], '\0');
        return cell.value.body;
    }
    std::memcpy(handed_out_text, value.body, length);
    handed_out_text[length] = '\0';
    return handed_out_text;
}

} // namespace

extern "C" {

PLC_API int __init_py_ext(int, char **)
{
    relaxed_store(Current_Python_EvalFB, 0u);
    relaxed_store(Current_PLC_EvalFB, 0u);
    relaxed_store(PythonState, 0u);
    slot_store(0, nullptr);
    slot_claimant = nullptr;
    slot_claimant_asked = false;
    return 0;
}

PLC_API void __cleanup_py_ext(void)
{
    relaxed_store(PythonState, static_cast<uint32_t>(PYTHON_CLOSED));
    UnBlockPythonCommands();
}

PLC_API void __retrieve_py_ext(void)
{
    // Replaces the lock and wake bits of the previous cycle; a closed
    // exchange stays closed until __init_py_ext reopens it.
    uint32_t closed = relaxed_load(PythonState) & PYTHON_CLOSED;
    uint32_t locked = TryLockPython() ? PYTHON_LOCKED : 0u;
    relaxed_store(PythonState, closed | locked);
}

PLC_API void __publish_py_ext(void)
{
    uint32_t state = relaxed_load(PythonState);
    if ((state & PYTHON_LOCKED) == 0)
        return;
    if (slot_claimant != nullptr && !slot_claimant_asked)
        slot_claimant = nullptr;
    slot_claimant_asked = false;
    // Clear the bits before releasing, so that a block evaluated outside a
    // retrieve/publish pair only captures and never touches the slot unlocked.
    relaxed_store(PythonState, state & PYTHON_CLOSED);
    if (state & PYTHON_WAKE)
        UnBlockPythonCommands();
    UnLockPython();
}

PLC_API void __PythonEvalFB(int poll, PYTHON_EVAL *block)
{
    if (block == nullptr)
        return;
    bool polling = poll != 0;

    // Capture: runs with or without the lock, touching only the block's own
    // capture fields.
    PLC_BOOL trigger = PLC_GET(block->TRIGGER);
    if (!trigger)
        PLC_SET(block->DONE, 0);
    bool fires = trigger && (polling || !PLC_GET(block->TRIGGER_PREV));
    if (fires && !PLC_GET(block->CAPTURED)) {
        PLC_SET(block->CAPTURED, 1);
        PLC_SET(block->CAPTURED_SCRIPT, PLC_GET(block->SCRIPT));
    }
    PLC_SET(block->TRIGGER_PREV, trigger);

    if ((relaxed_load(PythonState) & PYTHON_LOCKED) == 0)
        return;

    // Take over an answer.
    if (PLC_GET(block->REQ_STATE) == PYTHON_REQ_ANSWERED) {
        PLC_SET(block->ANSWER, PLC_GET(block->EXCHANGE_TEXT));
        PLC_SET(block->DONE, 1);
        PLC_SET(block->REQ_STATE, PYTHON_REQ_IDLE);
        if (!polling)
            PLC_SET(block->CAPTURED, 0);
    } else if (polling) {
        PLC_SET(block->DONE, 0);
    }

    // Queue a request.
    bool wants_slot = PLC_GET(block->CAPTURED) == 1 && PLC_GET(block->REQ_STATE) == PYTHON_REQ_IDLE;
    if (wants_slot && slot_free_for(block)) {
        queue_request(block, polling);
    } else if (wants_slot) {
        if (slot_claimant == nullptr)
            slot_claimant = block;
        if (slot_claimant == block)
            slot_claimant_asked = true;
    } else {
        if (slot_claimant == block)
            slot_claimant = nullptr;
        // The slot names this block although it is idle: its REQ_STATE was
        // forced or reset while queued or at the host. Free the slot, or no
        // other block could ever queue again.
        uint32_t index = relaxed_load(Current_PLC_EvalFB);
        if (slot_load(index) == block && PLC_GET(block->REQ_STATE) == PYTHON_REQ_IDLE)
            slot_store(index, nullptr);
    }
}

PLC_API const char *PythonIterator(const char *answer, void **id)
{
    if (exchange_closed())
        return nullptr;
    PLC_STRING delivered = answer_value(answer);

    if (!LockPython())
        return nullptr;
    uint32_t served = relaxed_load(Current_Python_EvalFB);
    PYTHON_EVAL *block = slot_load(served);
    if (block != nullptr && PLC_GET(block->REQ_STATE) == PYTHON_REQ_AT_HOST) {
        deliver_answer(block, delivered);
        slot_store(served, nullptr);
        PLC_SET(block->REQ_STATE, PYTHON_REQ_ANSWERED);
        relaxed_store(Current_Python_EvalFB, 0u);
        block = slot_load(0);
    }

    while (block == nullptr || PLC_GET(block->REQ_STATE) != PYTHON_REQ_QUEUED) {
        UnLockPython();
        if (WaitPythonCommands() != 0)
            return nullptr;
        if (exchange_closed() || !LockPython())
            return nullptr;
        block = slot_load(relaxed_load(Current_Python_EvalFB));
    }

    PLC_SET(block->REQ_STATE, PYTHON_REQ_AT_HOST);
    const char *text = text_for_host(block);
    if (id != nullptr)
        *id = block;
    UnLockPython();
    return text;
}

} // extern "C"
