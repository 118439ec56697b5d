// SPDX-License-Identifier: Apache-2.0
// plc_debugger.cpp - the debugger's share of start, cycle and stop, and the
// host's subscription and transfer operations.
//
// Once per cycle one walk over the descriptor table writes the retained
// values into the retain file (when a save is due), applies forced outputs
// to their real storage and, when debugging is on and the host has given the
// last buffer back, packs every watched value into debug_buffer and wakes
// the host's reader. The host subscribes and forces by setting bits in the
// cells' flags bytes while it holds the debug section; the buffer changes
// hands through the ownership word buffer_state and one wake-up.
#include "debugger/plc_debugger.h"

#include "debugger/type_codes.h"
#include "runtime/plc_retain_internal.h"
#include "runtime/relaxed.h"

#include <atomic>
#include <bit>
#include <mutex>

namespace {

constexpr uint32_t buffer_free = 0;
constexpr uint32_t buffer_held = 1;

// Written by the cycle's packing pass and by start and stop, read by the
// host reader after its wake-up: accessed atomically throughout.
uint8_t *buffer_cursor = debug_buffer;
// 0 free (the cycle may pack), 1 held by the host; changed only by
// compare-exchange.
uint32_t buffer_state = buffer_free;
// Next offset in the retain value area; touched only by the thread that
// walks (start thread, then the cycle thread).
uint32_t retain_offset = 0;

constexpr char retain_invalid_notice[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof retain_invalid_notice == 38);

uint8_t *const debug_buffer_end = debug_buffer + PLC_DEBUG_BUFFER_SIZE;

// Forcing a variable cell races with the program on the cycle thread: the
// program may have found the cell unforced just before the host set the
// force flag, and then overwrite the forced value the host has just
// written; as the flag is now set, nothing would ever correct the cell. So
// the host also stages every forced value of the table's variable cells and
// marks it pending; the next publication (on the cycle thread, after the
// program) writes the staged value again while the force flag still holds.
// From then on the program sees the flag and leaves the cell alone.
constexpr uint32_t pending_word_bits = 32;
constexpr uint32_t pending_words = (PLC_VARIABLE_COUNT + pending_word_bits - 1) / pending_word_bits;
uint32_t pending_forces[pending_words];
// Values staged back to back in index order; all of them fit in the debug
// buffer's capacity.
uint8_t staged_forces[PLC_DEBUG_BUFFER_SIZE];
// The cycle re-applies a staged value only as one whole: hosts stage under
// this lock, and the cycle only tries it (it never waits for a host); when
// a host is staging, the values stay pending for the next cycle.
std::mutex staging_lock;

void stage_plain_force(uint32_t index, const void *force)
{
    const PLC_DESCRIPTOR *entry = plc_descriptor_at(index);
    if (entry == nullptr || entry->type >= plc_types::group_size)
        return;
    const uint32_t size = plc_type_size(entry->type);
    const uint32_t offset = plc_value_offset(index);
    if (offset + size > sizeof staged_forces)
        return;
    std::lock_guard<std::mutex> hold(staging_lock);
    relaxed_write(staged_forces + offset, force, size);
    std::atomic_ref<uint32_t>(pending_forces[index / pending_word_bits])
        .fetch_or(1u << (index % pending_word_bits), std::memory_order_release);
}

void drop_staged_forces(void)
{
    for (uint32_t &word : pending_forces)
        std::atomic_ref<uint32_t>(word).store(0, std::memory_order_relaxed);
}

void reapply_staged_forces(void)
{
    const PLC_DESCRIPTOR *table = plc_descriptor_table();
    std::unique_lock<std::mutex> staging(staging_lock, std::defer_lock);
    for (uint32_t w = 0; w < pending_words; ++w) {
        if (relaxed_load(pending_forces[w]) == 0)
            continue;
        if (!staging.owns_lock() && !staging.try_lock())
            return; // a host is staging: every value stays pending
        uint32_t bits = std::atomic_ref<uint32_t>(pending_forces[w]).exchange(0, std::memory_order_acquire);
        while (bits != 0) {
            const uint32_t index = w * pending_word_bits + static_cast<uint32_t>(std::countr_zero(bits));
            bits &= bits - 1;
            const PLC_DESCRIPTOR &entry = table[index];
            const uint8_t *flags = plc_entry_flags_byte(&entry);
            if (flags == nullptr || (relaxed_load(*flags) & PLC_FLAG_FORCE) == 0)
                continue;
            relaxed_copy(entry.ptr, staged_forces + plc_value_offset(index), plc_type_size(entry.type));
        }
    }
}

// Length of the value as packed: the table size, except for a string,
// which travels as its length byte and that many characters.
uint32_t packed_length(uint32_t code, const void *visible, uint32_t size)
{
    if (!plc_types::is_string(code))
        return size;
    uint32_t length = relaxed_load(*static_cast<const uint8_t *>(visible));
    return length + 1 < size ? length + 1 : size;
}

void pack_value(const void *visible, uint32_t length)
{
    uint8_t *cursor = relaxed_load(buffer_cursor);
    // The table's sizes cannot overflow the buffer; entries of other tables
    // (handed in directly) could, and a value that does not fit is left out
    // rather than written past the end.
    if (length > static_cast<uint32_t>(debug_buffer_end - cursor))
        return;
    relaxed_read(cursor, visible, length);
    relaxed_store(buffer_cursor, cursor + length);
}

// The retained value always comes from the real storage. A pointer cell
// without storage has nothing to save, yet keeps its place in the value
// area so that the values after it stay at their offsets.
void retain_value(void *real, uint32_t size)
{
    if (real != nullptr)
        Retain(retain_offset, size, real);
    retain_offset += size;
}

// The common part of the two publication iterators; pack selects whether
// watched values go into debug_buffer.
void publish_entry(const PLC_DESCRIPTOR *entry, bool pack)
{
    void *real = nullptr;
    uint8_t flags = 0;
    void *visible = UnpackVar(entry, &real, &flags);
    if ((flags & (PLC_FLAG_WATCH | PLC_FLAG_RETAIN)) == 0)
        return;
    const uint32_t size = plc_types::size_of(entry->type);

    if ((flags & PLC_FLAG_WATCH) && visible != nullptr) {
        // The packing walk hands the same bytes to the buffer and to the
        // real storage (for a string its length byte and characters); the
        // walk without packing copies the whole value.
        const uint32_t length = pack ? packed_length(entry->type, visible, size) : size;
        if (pack)
            pack_value(visible, length);
        constexpr uint8_t forced_output = PLC_FLAG_FORCE | PLC_FLAG_OUTPUT;
        if ((flags & forced_output) == forced_output && real != nullptr && real != visible)
            relaxed_copy(real, visible, length);
    }
    if (flags & PLC_FLAG_RETAIN)
        retain_value(real, size);
}

void walk_table(PLC_VARIABLE_ITERATOR fn) { plc_walk_entries(plc_descriptor_table(), PLC_VARIABLE_COUNT, fn); }

// The per-cycle walk over the program's table. Most cells are neither
// watched nor retained; one load of the flags byte passes over them. A
// variable cell is then handled with that one reading (its real and visible
// addresses are the cell itself, so there is no force copy to make); any
// other entry goes through the full iterator. While no save is being
// built, Retain does nothing, so a cell that is only retained needs no visit.
void publish_walk(bool pack)
{
    const PLC_DESCRIPTOR *table = plc_descriptor_table();
    uint8_t *const *flags = plc_descriptor_flags();
    const bool saving = retain_saving();
    const uint8_t wanted = saving ? PLC_FLAG_WATCH | PLC_FLAG_RETAIN : PLC_FLAG_WATCH;
    uint8_t *cursor = relaxed_load(buffer_cursor);
    for (uint32_t i = 0; i < PLC_VARIABLE_COUNT; ++i) {
        const uint8_t cell_flags = relaxed_load(*flags[i]);
        if ((cell_flags & wanted) == 0)
            continue;
        const PLC_DESCRIPTOR &entry = table[i];
        if (entry.type >= plc_types::group_size) {
            relaxed_store(buffer_cursor, cursor);
            publish_entry(&entry, pack);
            cursor = relaxed_load(buffer_cursor);
            continue;
        }
        const uint32_t size = plc_types::size_of(entry.type);
        if (pack && (cell_flags & PLC_FLAG_WATCH)) {
            const uint32_t length = packed_length(entry.type, entry.ptr, size);
            if (length <= static_cast<uint32_t>(debug_buffer_end - cursor)) {
                relaxed_read(cursor, entry.ptr, length);
                cursor += length;
            }
        }
        if (saving && (cell_flags & PLC_FLAG_RETAIN))
            retain_value(entry.ptr, size);
    }
    relaxed_store(buffer_cursor, cursor);
}

} // namespace

void plc_register_entry(const PLC_DESCRIPTOR *entry, const void *force)
{
    uint8_t *flags = plc_entry_flags_byte(entry);
    if (flags == nullptr)
        return;
    const uint32_t code = entry->type;
    const uint32_t size = plc_types::size_of(code);
    relaxed_or(*flags, force != nullptr ? PLC_FLAG_WATCH | PLC_FLAG_FORCE : PLC_FLAG_WATCH);
    if (force == nullptr)
        return;

    const uint32_t group = code / plc_types::group_size;
    if (group == plc_types::plain_group) {
        relaxed_write(entry->ptr, force, size);
        return;
    }
    void *forced_value =
        static_cast<uint8_t *>(entry->ptr) + plc_types::positions[code % plc_types::group_size].forced_value_offset;
    relaxed_write(forced_value, force, size);
    if (group == plc_types::output_pointer_group) {
        void *real = relaxed_load(*static_cast<void *const *>(entry->ptr));
        if (real != nullptr)
            relaxed_write(real, force, size);
    }
}

uint32_t plc_debug_packed_size(void) { return static_cast<uint32_t>(relaxed_load(buffer_cursor) - debug_buffer); }
void plc_debug_rewind_cursor(void) { relaxed_store(buffer_cursor, &debug_buffer[0]); }
uint32_t plc_debug_retain_offset(void) { return retain_offset; }
void plc_debug_rewind_retain_offset(void) { retain_offset = 0; }

extern "C" {

PLC_API uint8_t debug_buffer[PLC_DEBUG_BUFFER_SIZE];

PLC_API void RemindIterator(const PLC_DESCRIPTOR *entry)
{
    void *real = nullptr;
    uint8_t flags = 0;
    UnpackVar(entry, &real, &flags);
    if ((flags & PLC_FLAG_RETAIN) == 0)
        return;
    const uint32_t size = plc_types::size_of(entry->type);
    if (real != nullptr)
        Remind(retain_offset, size, real);
    retain_offset += size;
}

PLC_API void DebugIterator(const PLC_DESCRIPTOR *entry) { publish_entry(entry, true); }

PLC_API void RetainIterator(const PLC_DESCRIPTOR *entry) { publish_entry(entry, false); }

PLC_API void __init_debug(void)
{
    plc_debug_rewind_cursor();
    relaxed_store(buffer_state, buffer_free);
    retain_offset = 0;
    // The initialisation has just written the initial values, also into
    // forced cells, and those values stand.
    drop_staged_forces();
    InitRetain();
    if (CheckRetainBuffer())
        walk_table(RemindIterator);
    else
        LogMessage(1, retain_invalid_notice, sizeof retain_invalid_notice);
    retain_offset = 0;
}

PLC_API void __publish_debug(void)
{
    reapply_staged_forces();
    retain_offset = 0;
    InValidateRetainBuffer();
    if (TryEnterDebugSection()) {
        if (AtomicCompareExchange(&buffer_state, buffer_free, buffer_held) == buffer_free) {
            plc_debug_rewind_cursor();
            publish_walk(true);
            InitiateDebugTransfer();
        } else {
            publish_walk(false);
        }
        LeaveDebugSection();
    } else {
        publish_walk(false);
    }
    ValidateRetainBuffer();
}

PLC_API void __retrieve_debug(void) {}

PLC_API void __cleanup_debug(void)
{
    plc_debug_rewind_cursor();
    InitiateDebugTransfer();
    CleanupRetain();
}

PLC_API void RegisterDebugVariable(uint32_t idx, const void *force)
{
    plc_register_entry(plc_descriptor_at(idx), force);
    if (force != nullptr)
        stage_plain_force(idx, force);
}

PLC_API void ResetDebugVariablesIterator(const PLC_DESCRIPTOR *entry)
{
    uint8_t *flags = plc_entry_flags_byte(entry);
    if (flags != nullptr)
        relaxed_and(*flags, static_cast<uint8_t>(~(PLC_FLAG_WATCH | PLC_FLAG_FORCE)));
}

PLC_API void ResetDebugVariables(void) { __for_each_variable_do(ResetDebugVariablesIterator); }

PLC_API int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer)
{
    uint32_t unused_tick = 0;
    if (WaitDebugData(tick != nullptr ? tick : &unused_tick) != 0)
        return 1;
    // A wake-up that finds no held buffer (the stop's, or one left over
    // from an earlier run) delivers nothing to read, whatever a new run's
    // cycle may be packing right now.
    if (size != nullptr)
        *size = relaxed_load(buffer_state) == buffer_held ? plc_debug_packed_size() : 0;
    if (buffer != nullptr)
        *buffer = debug_buffer;
    return 0;
}

PLC_API uint32_t FreeDebugData(void) { return AtomicCompareExchange(&buffer_state, buffer_held, buffer_free); }

} // extern "C"
