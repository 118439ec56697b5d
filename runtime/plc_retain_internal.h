// SPDX-License-Identifier: Apache-2.0
// plc_retain_internal.h - the retain unit's internal entry points, shared
// between its two files (plc_retain.cpp builds the images,
// plc_retain_saver.cpp writes them), the lifecycle, the publication walk
// and the tests; never exported to the host.
//
// InitRetain takes the retained size from the descriptor table and the
// identifier from PLC_ID; the header computation itself is exposed here so
// that it can be exercised with any size and identifier.
#pragma once

#include <cstdint>

// Fill retain_info for `values_size` retained bytes and the identifier text
// `plc_id` (null allowed), releasing any identifier block held before.
// When the identifier block cannot be allocated the retain machinery is
// left idle: values_size 0, id_length 0, id_bytes null.
void retain_compute_header(uint32_t values_size, const char *plc_id);

// Put the unit back to its state at load: no open stream, last save time
// zero, nothing known of the primary file (so it is not moved to the
// backup name before a check or a save of this run). A pending saver is
// joined first. For tests that run several module lifetimes in one process.
void retain_reset_state(void);

// True between InValidateRetainBuffer starting an image and
// ValidateRetainBuffer: the publication walk then passes retained values
// to Retain. Cycle thread only.
bool retain_saving(void);

// ----- image hand-over and saver (plc_retain_saver.cpp) -----

// Allocate the image slots for files of `capacity` bytes (0: none), after
// joining a saver still finishing a pending save. Host thread, before the
// cycle thread exists. false when the memory is not there.
bool retain_images_prepare(uint32_t capacity);
// Free them (kept while a pending final save still writes from them).
void retain_images_release(void);
// The cycle's slot to build the next image in, null when there is none.
uint8_t *retain_image_for_building(uint32_t *capacity);
// The image of `size` bytes in the cycle's slot is complete: hand it to the
// saver without waiting (the newest image wins), or write it at once when
// no saver runs.
void retain_image_hand_over(uint32_t size);
// What the start-up check found under the primary name.
void retain_primary_known_complete(bool complete);
// startPLC, once the cycle thread exists: start the saver thread.
void retain_saver_start(void);
// stopPLC, once the cycle thread has ended (its final image handed over):
// let the saver write what is left and join it. Waits at most 2 s; when the
// storage does not answer in that time the save is reported pending in the
// log ("RETAIN save failed: final save still pending after 2 s"), finishes
// later (then
// "RETAIN final save landed" or "... failed"), and the next start waits for
// it. true when the saver was joined, false when the save is pending.
bool retain_saver_stop(void);
// A saver thread exists that no stop or start has joined yet (a pending
// final save): the library must stay loaded. Host thread.
bool retain_saver_pending(void);
// Forget the failure last logged and its repeat count (retain_reset_state).
void retain_saver_forget_repeats(void);
// Join a saver left pending by an earlier stop (blocks until it is done).
void retain_saver_join_pending(void);
