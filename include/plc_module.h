// SPDX-License-Identifier: Apache-2.0
/*
 * plc_module.h - the exported interface of the soft-PLC application module.
 *
 * A runtime host loads the module (libplc_module.so, plc_module.dll), binds
 * to the names below, optionally sets PLC_ID, calls startPLC, works with the
 * running program through the debug, log and Python operations, and ends it
 * with stopPLC. Every name here is exported with C linkage, undecorated;
 * nothing else is visible. Usable from C and from C++.
 */
#ifndef PLC_MODULE_H
#define PLC_MODULE_H

#include <stddef.h>
#include <stdint.h>

#if defined(PLC_MODULE_STATIC)
#  define PLC_API
#elif defined(_WIN32)
#  if defined(PLC_MODULE_BUILD)
#    define PLC_API __declspec(dllexport)
#  else
#    define PLC_API __declspec(dllimport)
#  endif
#else
#  define PLC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Values, cells and descriptors                                       */
/* ------------------------------------------------------------------ */

/* TIME value: wall-clock seconds since 1970 and nanoseconds. */
typedef struct PLC_TIME {
    int32_t sec;
    int32_t nsec;
} PLC_TIME;

/* Latest time-of-day reading (seconds, milliseconds, zone, daylight flag). */
typedef struct PLC_TIMEB {
    int32_t time;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
} PLC_TIMEB;

typedef uint8_t PLC_BOOL;   /* 0 FALSE, any other byte TRUE */
typedef int8_t PLC_SINT;    /* 1-byte integer */
typedef uint16_t PLC_UINT;  /* 16-bit unsigned */
typedef int32_t PLC_DINT;   /* signed 32-bit */

/* String value: one length byte, then 126 characters (127 bytes). */
#define PLC_STRING_CHARS 126
typedef struct PLC_STRING {
    uint8_t len;
    char body[PLC_STRING_CHARS];
} PLC_STRING;

/* Flag bits of a cell's flags byte. */
#define PLC_FLAG_WATCH  0x01u
#define PLC_FLAG_FORCE  0x02u
#define PLC_FLAG_RETAIN 0x04u
#define PLC_FLAG_OUTPUT 0x08u

/* Variable cell: the value in its own width, then the flags byte. */
#define PLC_DECLARE_CELL(NAME, T) \
    typedef struct NAME { T value; uint8_t flags; } NAME
PLC_DECLARE_CELL(PLC_BOOL_CELL, PLC_BOOL);
PLC_DECLARE_CELL(PLC_SINT_CELL, PLC_SINT);
PLC_DECLARE_CELL(PLC_UINT_CELL, PLC_UINT);
PLC_DECLARE_CELL(PLC_DINT_CELL, PLC_DINT);
PLC_DECLARE_CELL(PLC_TIME_CELL, PLC_TIME);
PLC_DECLARE_CELL(PLC_STRING_CELL, PLC_STRING);

/* Pointer cell (pointer groups): pointer to the real storage, the flags
 * byte, then the forced value at its type's natural alignment. */
#define PLC_DECLARE_POINTER_CELL(NAME, T) \
    typedef struct NAME { T *value; uint8_t flags; T fvalue; } NAME

/* Type codes: three groups of twenty (plain cell, pointer cell, output
 * pointer cell); code % 20 fixes the value size. 60 is the skip code. */
enum {
    PLC_TYPE_SINT = 2,     /* 1 byte  */
    PLC_TYPE_DINT = 4,     /* 4 bytes */
    PLC_TYPE_TIME = 10,    /* 8 bytes */
    PLC_TYPE_UINT = 12,    /* 2 bytes */
    PLC_TYPE_BOOL = 15,    /* 1 byte  */
    PLC_TYPE_STRING = 16,  /* 127 bytes: packed as length byte + 1 */
    PLC_TYPE_GROUP_SIZE = 20,
    PLC_TYPE_POINTER_GROUP = 20,
    PLC_TYPE_OUTPUT_POINTER_GROUP = 40,
    PLC_TYPE_SKIP = 60
};

/* Descriptor entry: address of the cell (or pointer cell), type code. */
typedef struct PLC_DESCRIPTOR {
    void *ptr;
    uint32_t type;
} PLC_DESCRIPTOR;

typedef void (*PLC_VARIABLE_ITERATOR)(const PLC_DESCRIPTOR *entry);

/* Number of program variables reachable by index (0..190). */
#define PLC_VARIABLE_COUNT 191
/* Capacity of debug_buffer (at least the 293 bytes of all variables). */
#define PLC_DEBUG_BUFFER_SIZE 512

/* Platform handles; opaque to the host. */
typedef struct plat_sem *PLC_SEM_HANDLE;
typedef struct plat_timer *PLC_TIMER_HANDLE;
typedef struct plat_thread *PLC_THREAD_HANDLE;
typedef struct plat_lock *PLC_LOCK_HANDLE;
typedef struct plat_file *PLC_FILE_HANDLE;

/* The program instance (191 cells); hosts reach it by descriptor index. */
typedef struct QUORVALIN QUORVALIN;

/* ------------------------------------------------------------------ */
/* Lifecycle and synchronisation                                       */
/* ------------------------------------------------------------------ */

/* Lifecycle. The module is in one of four states, kept under one lock:
 * stopped (at load, after stopPLC, after a failed start), starting (inside
 * startPLC), running (after startPLC returned 0) and stopping (inside
 * stopPLC). startPLC goes ahead only from stopped; stopPLC only from
 * running. Calls out of turn are answered at once and change nothing:
 *  - startPLC while starting, running or stopping returns 1 and prints
 *    "startPLC refused: the module is <state>" on stdout;
 *  - stopPLC while stopped, starting or stopping returns at once, also
 *    when another thread's stop is still under way (it does not wait);
 *    before any start and after a failed start it does nothing at all.
 * So two threads starting (or stopping) at once get one start (or one stop)
 * between them.
 *
 * Unloading and exiting. A running module keeps its own library loaded
 * (one more reference from startPLC to stopPLC): unloading it while it runs
 * only drops the host's reference, the program goes on running and the
 * host must not call the module again. The reference is kept until the
 * module's retain saver thread has finished as well: when stopPLC returns
 * with the final save still pending (see the retain section), the library
 * stays loaded, whoever unloads it and when, until a later startPLC has
 * waited for that save; unloaded meanwhile, it stays mapped until exit. When the process exits with the
 * module still running, the module's unload hook stops it first on POSIX
 * (the final cycle and its retain save run, blocked debug readers and
 * Python threads are woken); on Windows the system has ended the cycle
 * thread before the hook runs, and nothing is stopped. The platform's
 * semaphore and thread pools are never torn down, so no exit waits for a
 * thread blocked in the module. */

/* Start: create semaphores and timer, initialise, arm, start the cycle
 * thread. 0 started; 1 failed, the reason printed on stdout, and everything
 * created released again (no cycle thread, no open retain file). A cycle
 * thread that cannot be created is a failed start:
 * "startPLC CreateThread error: %d". */
PLC_API int startPLC(int argc, char **argv);
/* Stop: close the timer, wait for the final cycle, clean up, close handles.
 * Only a running module is stopped (see above). */
PLC_API void stopPLC(void);
/* Initialisation inside startPLC; result of the Python initialisation. */
PLC_API int __init(int argc, char **argv);
/* Cleanup inside stopPLC: wakes the Python thread and the debug reader. */
PLC_API void __cleanup(void);
/* 32-bit compare-exchange, full ordering; returns the previous value. A
 * null target stores nothing and returns 0 (as does the 64-bit form). */
PLC_API uint32_t AtomicCompareExchange(uint32_t *target, uint32_t expected, uint32_t replacement);
/* 64-bit compare-exchange under Atomic64CS; returns the previous value. */
PLC_API uint64_t AtomicCompareExchange64(uint64_t *target, uint64_t expected, uint64_t replacement);
/* Takes and releases. Every take of the debug section or the Python lock
 * remembers the semaphore it took, and its release frees exactly that one:
 * suspendDebug(0) is released by resumeDebug, TryEnterDebugSection by
 * LeaveDebugSection, LockPython and TryLockPython by UnLockPython. The
 * cycle thread's takes and the host's are kept apart; the host's threads
 * count as one side (any of them may release what another took). A take
 * ends with its run: after a stop, a release of an earlier run's take
 * frees nothing of the next run. The module knows the run of each host
 * thread's own latest take: a thread that took in an earlier run and
 * releases after a restart frees nothing, even when another host thread
 * holds a take of the new run. A release with nothing held (a second
 * resumeDebug or UnLockPython) does nothing. */
/* Cycle side: try the debug section; 1 entered (debugging on), else 0. */
PLC_API int TryEnterDebugSection(void);
/* Cycle side: leave the debug section taken by TryEnterDebugSection. */
PLC_API void LeaveDebugSection(void);
/* Host: take the debug section; disable 0 switches debugging on and keeps
 * the section until resumeDebug, nonzero switches it off and frees it.
 * 0 when the section was taken; 1 when it could not be (module stopped):
 * debugging is switched as asked all the same, but nothing is held. */
PLC_API int suspendDebug(int disable);
/* Host: switch debugging on and release the section that suspendDebug(0)
 * took, if the host holds it. */
PLC_API void resumeDebug(void);
/* Record __tick for the reader and wake it. */
PLC_API void InitiateDebugTransfer(void);
/* Host reader: wait for debug data; 0 signalled, 1 wait failed (after stop).
 * The tick is stored either way (not when tick is null). There is one
 * wake-up per packed buffer: it is the debug reader's (GetDebugData waits
 * here). Any other caller that returns 0 takes that wake-up and with it the
 * delivery: it owns the held buffer and must give it back with
 * FreeDebugData, or the cycle packs nothing more until then. */
PLC_API int WaitDebugData(uint32_t *tick);
/* Cycle side: try the Python lock; 1 locked, else 0. */
PLC_API int TryLockPython(void);
/* Host: take the Python lock, waiting. 1 locked, 0 not (module stopped,
 * or stopped while waiting). */
PLC_API int LockPython(void);
/* Release the Python lock its caller's side took (see above). */
PLC_API void UnLockPython(void);
/* Host: wait for queued Python requests; 0 woken, nonzero failed. */
PLC_API int WaitPythonCommands(void);
/* Wake the host's Python thread. */
PLC_API void UnBlockPythonCommands(void);
/* Nonzero from the final cycle on (the current PLC_shutdown). */
PLC_API int ForceSaveRetainReq(void);

/* ------------------------------------------------------------------ */
/* Cycle and time                                                      */
/* ------------------------------------------------------------------ */

/* Wall-clock time with millisecond resolution (null: only timetmp). */
PLC_API void PLC_GetTime(PLC_TIME *now);
/* Re-arm the cycle timer: first expiry in `next` ns (100 ns units, due at
 * once below 100 ns), then every `period` ns in whole ms (1 ms floor). */
PLC_API void PLC_SetTimer(uint64_t next, uint64_t period);
/* Stamp __CURRENT_TIME and run one cycle. */
PLC_API void PLC_timer_notify(void);
/* Body of the cycle thread; returns PLC_shutdown. */
PLC_API uint32_t PlcLoop(void *arg);
/* One cycle: tick, Python input, program, debug/retain publication,
 * Python output. */
PLC_API void __run(void);
/* Lock the cycle onto an external periodic event: negative = calibration
 * call, 0 or more = alignment at that percent (before any calibration: does
 * nothing). A calibration that measures a period of 0 or less (every call
 * within one millisecond, or the clock set back), or one too long to count
 * in base periods, leaves the timer alone and returns to the not-calibrated
 * state. An alignment whose new period comes out 0 or less (a percent far
 * beyond 100) keeps the running schedule. __CURRENT_TIME is read
 * consistently (both words from one cycle). Calls must not overlap. */
PLC_API void align_tick(int align_ratio);

/* ------------------------------------------------------------------ */
/* Retained memory ("retain_buffer_file", "retain_buffer_file.bak")    */
/* ------------------------------------------------------------------ */

/* Saves are written by a saver thread of the module, never by the cycle.
 * stopPLC waits up to 2 s for the final save. Level-1 log messages tell a
 * host how it went: "RETAIN save failed: final save still pending after
 * 2 s" when stopPLC returned before it landed, then, once the storage
 * answers, "RETAIN final save landed" or "RETAIN final save failed"; a
 * final save that fails within the wait logs "RETAIN final save failed".
 * A later startPLC waits, without bound, for a pending final save. Other
 * save failures are logged as "RETAIN save failed: <step>"; one that
 * repeats is logged the first time and then at most once a minute with
 * " (repeated N times)" added. A retain directory that is gone or no longer
 * at the path it had at start is logged once as "RETAIN directory no
 * longer reachable: <path>". */

typedef struct PLC_RETAIN_INFO {
    uint32_t values_size;   /* bytes of retained values */
    uint32_t id_length;     /* identifier bytes: strlen(PLC_ID) / 2 */
    uint8_t *id_bytes;      /* identifier bytes (heap) */
    uint32_t values_offset; /* id_length + 8 */
    uint32_t header_crc;    /* CRC-32 of the file header */
} PLC_RETAIN_INFO;

/* CRC-32 (reflected 0xEDB88320) continued from a finished crc (0 = new).
 * Null data adds nothing: the crc comes back unchanged. */
PLC_API uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t crc);
/* Compute retain_info from the retained size and PLC_ID. */
PLC_API void InitRetain(void);
/* Find a valid retain file (primary, then backup) and keep it open; 1 found
 * or nothing retained, 0 neither file usable. */
PLC_API int CheckRetainBuffer(void);
/* Validate one file (CRC residue, identifier); 1 valid and left open. A
 * null path is 0. */
PLC_API int CheckRetainFile(const char *path);
/* 1 when the CRC-32 from the stream position to its end is the residue
 * 0x2144DF1C; a read error ends the pass with 0, a null file is 0. */
PLC_API int CheckFileCRC(PLC_FILE_HANDLE file);
/* 1 when the identifier stored in retain_buffer equals id_bytes. */
PLC_API int CheckFilehash(void);
/* Release the identifier bytes. */
PLC_API void CleanupRetain(void);
/* 1 when a save is due (more than 1 s since the last, or at stop). The
 * second is measured on a monotonic clock: a step of the wall clock either
 * way neither stops nor hastens the saves (the log's times and the values
 * saved keep the wall clock). */
PLC_API int RetainSaveNeeded(void);
/* Start a save when due: primary to backup, new primary with header. */
PLC_API void InValidateRetainBuffer(void);
/* Write one retained value at its offset in the value area. A null value
 * or one beyond the largest file offset writes nothing and marks the save
 * failed: that file is then never moved to the backup name. */
PLC_API void Retain(uint32_t offset, uint32_t count, void *value);
/* Append the CRC and close the file being written. */
PLC_API void ValidateRetainBuffer(void);
/* Read one retained value back from the validated file. Without such a
 * file, with a null value, or for a value not wholly inside the file's
 * value area, nothing is read and the value keeps its contents. */
PLC_API void Remind(uint32_t offset, uint32_t count, void *value);

/* ------------------------------------------------------------------ */
/* Message log: four rings of 16384 bytes, levels 0..3                 */
/* ------------------------------------------------------------------ */

#define PLC_LOG_LEVELS 4
#define PLC_LOG_RING_SIZE 16384
#define PLC_LOG_MAX_MESSAGE 16363

/* Append; only the low 8 bits of level count. 1 appended; 0 refused: a
 * level of 4..255 (nothing stored, no notice), too long (the 32-byte notice
 * "Logging error : message too big" goes to level 0 instead), or a null
 * message with a nonzero length (nothing stored). */
PLC_API int LogMessage(uint32_t level, const char *message, uint32_t length);
/* Messages appended at the level since load or reset; 0 for levels 4..255. */
PLC_API uint32_t GetLogCount(uint32_t level);
/* Copy message `index` (at most capacity bytes, no terminator added) and
 * its tick and time; returns its full length, 0 when not found (levels
 * 4..255 included; out-parameters then untouched). A null buffer or
 * out-pointer is skipped. Never reads outside the level's ring: a header
 * whose stored length exceeds 16363 is no complete record (not found). */
PLC_API uint32_t GetLogMessage(uint32_t level, uint32_t index, char *buffer, uint32_t capacity,
                               uint32_t *tick, int32_t *sec, int32_t *nsec);
/* Clear the counts of all levels. */
PLC_API void ResetLogCount(void);

/* ------------------------------------------------------------------ */
/* Debugger                                                            */
/* ------------------------------------------------------------------ */

/* Call fn for every descriptor entry, index order, skip code passed over.
 * A null fn does nothing. The iterators below ignore a null entry, an entry
 * without a cell address and codes above 59. */
PLC_API void __for_each_variable_do(PLC_VARIABLE_ITERATOR fn);
/* Flags and real address of an entry; returns the visible address. Null
 * outputs are tolerated; a null entry reports flags 0. */
PLC_API void *UnpackVar(const PLC_DESCRIPTOR *entry, void **real_value, uint8_t *flags);
/* Add the entry's size to retain_size when it is retained. */
PLC_API void GetRetainSizeIterator(const PLC_DESCRIPTOR *entry);
/* Total bytes of retained values. */
PLC_API uint32_t GetRetainSize(void);
/* Start: compute the retain header and restore retained values. */
PLC_API void __init_debug(void);
/* Every cycle: retain save, debug packing, force copy. */
PLC_API void __publish_debug(void);
/* Per-cycle input hook of the debugger (does nothing). */
PLC_API void __retrieve_debug(void);
/* Stop: wake the debug reader with an empty buffer, release retain data. */
PLC_API void __cleanup_debug(void);
/* Restore one retained variable. */
PLC_API void RemindIterator(const PLC_DESCRIPTOR *entry);
/* Pack, apply force and save one variable. */
PLC_API void DebugIterator(const PLC_DESCRIPTOR *entry);
/* Apply force and save one variable, without packing. */
PLC_API void RetainIterator(const PLC_DESCRIPTOR *entry);
/* Watch variable idx; with a force value (the type's raw bytes), force it.
 * Indices above 190 are ignored. */
PLC_API void RegisterDebugVariable(uint32_t idx, const void *force);
/* Clear the watch and force flags of one entry. */
PLC_API void ResetDebugVariablesIterator(const PLC_DESCRIPTOR *entry);
/* Drop every subscription and force. */
PLC_API void ResetDebugVariables(void);
/* Host reader: wait for a packed buffer; 0 delivered, 1 wait failed. A null
 * output is simply not written. The buffer is the reader's until
 * FreeDebugData or the end of the run that packed it: startPLC hands it to
 * the new run's cycle, so a reader must not read across a restart. A
 * wake-up that finds no held buffer (the stop's, or one left over from an
 * earlier run) delivers size 0. */
PLC_API int GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
/* Give the buffer back; previous buffer state (1 released, 0 was free). */
PLC_API uint32_t FreeDebugData(void);

/* ------------------------------------------------------------------ */
/* Library blocks and the Python exchange                              */
/* ------------------------------------------------------------------ */

/* Block instances: a host or a program makes them, runs the _init__
 * function once per start and the _body__ function once per evaluation on
 * the cycle thread. STRING defaults are empty, every other default is 0 or
 * FALSE unless stated. Every write of a body skips a forced cell. */

/* LOGGER: on a rising TRIGGER (with EN TRUE) logs TEXT's characters, its
 * length byte as length (no terminator), at level SEVERITY (low 8 bits).
 * Defaults: EN, ENO TRUE, SEVERITY 2. */
typedef struct LOGGER {
    PLC_BOOL_CELL EN;
    PLC_BOOL_CELL ENO;
    PLC_BOOL_CELL TRIGGER;
    PLC_STRING_CELL TEXT;
    PLC_DINT_CELL SEVERITY;
    PLC_BOOL_CELL TRIGGER_PREV;
} LOGGER;

/* PYTHON_EVAL / PYTHON_POLL: have SCRIPT evaluated by the host. EVAL
 * captures SCRIPT on a rising TRIGGER and ignores edges until the answer is
 * taken over (DONE then stays TRUE until TRIGGER is FALSE or the next
 * request); POLL captures whenever TRIGGER is TRUE and nothing is captured,
 * queues again in the evaluation that takes over an answer, and has DONE
 * TRUE only in that evaluation. REQ_STATE: 0 idle, 1 queued, 2 at host,
 * 3 answered. Defaults: EN, ENO TRUE. */
typedef struct PYTHON_EVAL {
    PLC_BOOL_CELL EN;
    PLC_BOOL_CELL ENO;
    PLC_BOOL_CELL TRIGGER;
    PLC_STRING_CELL SCRIPT;
    PLC_BOOL_CELL DONE;
    PLC_STRING_CELL ANSWER;
    PLC_DINT_CELL REQ_STATE;
    PLC_STRING_CELL EXCHANGE_TEXT;   /* text to the host, answer back */
    PLC_STRING_CELL CAPTURED_SCRIPT; /* SCRIPT at capture */
    PLC_BOOL_CELL TRIGGER_PREV;
    PLC_BOOL_CELL CAPTURED;          /* captured, not yet released */
} PYTHON_EVAL;
typedef PYTHON_EVAL PYTHON_POLL;

/* PYTHON_GEAR: counts evaluations with EN TRUE; every RATIO-th one (RATIO 0:
 * every 65536th) it passes TRIGGER to EVALUATOR's TRIGGER, FALSE otherwise,
 * so each firing is a rising edge for EVALUATOR. DONE and ANSWER follow
 * EVALUATOR's. Defaults: EN, ENO TRUE (EVALUATOR's too). */
typedef struct PYTHON_GEAR {
    PLC_BOOL_CELL EN;
    PLC_BOOL_CELL ENO;
    PLC_UINT_CELL RATIO;
    PLC_BOOL_CELL TRIGGER;
    PLC_STRING_CELL SCRIPT;
    PLC_BOOL_CELL DONE;
    PLC_STRING_CELL ANSWER;
    PYTHON_EVAL EVALUATOR;
    PLC_UINT_CELL CYCLES;
    PLC_UINT_CELL INCREMENT_OUT;
    PLC_BOOL_CELL REACHED_OUT;
    PLC_UINT_CELL SELECT_OUT;
    PLC_BOOL_CELL FIRE_OUT;
} PYTHON_GEAR;

/* Initialise: defaults written whatever the flags; retain TRUE adds the
 * retain flag to every cell (EVALUATOR's included); no flag is cleared.
 * A null instance is ignored, by the bodies too. */
PLC_API void LOGGER_init__(LOGGER *data, PLC_BOOL retain);
PLC_API void LOGGER_body__(LOGGER *data);
PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL *data, PLC_BOOL retain);
PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL *data);
PLC_API void PYTHON_POLL_init__(PYTHON_POLL *data, PLC_BOOL retain);
PLC_API void PYTHON_POLL_body__(PYTHON_POLL *data);
PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR *data, PLC_BOOL retain);
PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR *data);

/* Start: clear the request exchange (and reopen it after a stop); 0. */
PLC_API int __init_py_ext(int argc, char **argv);
/* Stop: close the exchange for good and wake the host's Python thread. */
PLC_API void __cleanup_py_ext(void);
/* Cycle start: try the Python lock (never waits). Only in a cycle that got
 * it do the blocks take over answers and queue requests; otherwise they
 * only capture. */
PLC_API void __retrieve_py_ext(void);
/* Cycle end: wake the host if a request was queued; release the lock. */
PLC_API void __publish_py_ext(void);
/* One evaluation of a Python block (poll 0 EVAL, nonzero POLL) on the cycle
 * thread; a null block is ignored. The request table has one slot. A block
 * queues only into a free slot: one whose request finds the slot held by
 * another block keeps its capture and queues in a later cycle once the slot
 * is free, so with several blocks active at once no request is lost. The
 * first block turned away has the next free slot reserved for as long as it
 * keeps asking, so a polling block cannot starve the others. A single block
 * never finds the slot held and behaves as described above. */
PLC_API void __PythonEvalFB(int poll, PYTHON_EVAL *data);
/* Host Python thread, one thread only: deliver `answer` (at most its first
 * 126 characters; null = empty answer) to the block whose text this thread
 * received in its previous call, then wait for the next queued text. An
 * answer when no block is at the host is ignored. Returns the text, or null
 * when the exchange is closed (at entry or on waking) or the wait failed.
 * *id receives the requesting block's address (an opaque name; id may be
 * null). The text is exactly the block's characters followed by a zero byte
 * that never overwrites a cell's flags byte: a shorter text is terminated in
 * place, a 126-character (or forced) text comes as a terminated copy owned
 * by the exchange. Either is valid until this thread's next call. */
PLC_API const char *PythonIterator(const char *answer, void **id);
/* A forced EXCHANGE_TEXT keeps its length byte: that many characters of the
 * answer (at most 126) are copied into it, zero bytes after the answer's
 * end. PythonIterator also returns null when it cannot take the Python
 * lock (the module stopped meanwhile). */

/* ------------------------------------------------------------------ */
/* Application                                                         */
/* ------------------------------------------------------------------ */

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);
PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);
/* A null instance is ignored. */
PLC_API void QUORVALIN_init__(QUORVALIN *data, PLC_BOOL retain);
PLC_API void QUORVALIN_body__(QUORVALIN *data);

/* ------------------------------------------------------------------ */
/* Exported data (the host writes only PLC_ID, before startPLC)         */
/* ------------------------------------------------------------------ */

PLC_API extern uint64_t common_ticktime__;    /* base period, ns (20 ms) */
PLC_API extern uint32_t greatest_tick_count__; /* tick wrap, 0 = none */
PLC_API extern uint32_t __tick;               /* cycle counter */
PLC_API extern PLC_TIME __CURRENT_TIME;        /* time of the current cycle */
PLC_API extern PLC_TIMER_HANDLE PLC_timer;     /* cycle timer */
PLC_API extern PLC_THREAD_HANDLE PLC_thread;   /* cycle thread */
PLC_API extern int32_t PLC_shutdown;           /* nonzero from the final cycle */
/* Identifier, hex digit pairs, each scanned as "%02X" scans it: an odd
 * last digit is ignored, a pair without a digit gives 0. Null or empty: no
 * identifier. */
PLC_API extern const char *PLC_ID;
PLC_API extern uint8_t __DEBUG;                /* debugging switched on */
PLC_API extern PLC_SEM_HANDLE debug_sem;       /* debug section */
PLC_API extern PLC_SEM_HANDLE debug_wait_sem;  /* debug data ready */
PLC_API extern PLC_SEM_HANDLE python_sem;      /* Python lock */
PLC_API extern PLC_SEM_HANDLE python_wait_sem; /* Python wake-up */
PLC_API extern PLC_LOCK_HANDLE Atomic64CS;     /* 64-bit compare-exchange lock */
PLC_API extern PLC_TIMEB timetmp;              /* latest time-of-day reading */
PLC_API extern uint8_t debug_buffer[PLC_DEBUG_BUFFER_SIZE]; /* packed values */
PLC_API extern PLC_FILE_HANDLE retain_buffer;  /* open retain file or null */
PLC_API extern uint32_t retain_crc;            /* running CRC of the save */
PLC_API extern PLC_RETAIN_INFO retain_info;    /* retain header fields */
PLC_API extern uint32_t retain_size;           /* retained bytes */
PLC_API extern const char rb_file[];           /* "retain_buffer_file" */
PLC_API extern const char rb_file_bckp[];      /* "retain_buffer_file.bak" */
PLC_API extern QUORVALIN RES0__INSTANCE0;      /* the program instance */
PLC_API extern PLC_BOOL TASK0;                 /* task has run */

#ifdef __cplusplus
}
#endif

#endif /* PLC_MODULE_H */
