// plc_align.cpp - alignment of the cycle to an external periodic event.
#include "plc_module.h"

extern "C" {

PLC_API void align_tick(int) {}

} // extern "C"
