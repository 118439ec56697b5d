// library_blocks.cpp - the LOGGER and Python function blocks.
#include "plc_module.h"

extern "C" {

PLC_API void LOGGER_init__(LOGGER *, PLC_BOOL) {}
PLC_API void LOGGER_body__(LOGGER *) {}
PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL *, PLC_BOOL) {}
PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL *) {}
PLC_API void PYTHON_POLL_init__(PYTHON_POLL *, PLC_BOOL) {}
PLC_API void PYTHON_POLL_body__(PYTHON_POLL *) {}
PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR *, PLC_BOOL) {}
PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR *) {}

} // extern "C"
