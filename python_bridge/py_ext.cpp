// py_ext.cpp - the one-slot Python request exchange between the cycle and a
// host thread.
#include "plc_module.h"

extern "C" {

PLC_API int __init_py_ext(int, char **) { return 0; }
PLC_API void __cleanup_py_ext(void) {}
PLC_API void __retrieve_py_ext(void) {}
PLC_API void __publish_py_ext(void) {}
PLC_API void __PythonEvalFB(int, PYTHON_EVAL *) {}
PLC_API const char *PythonIterator(const char *, void **) { return nullptr; }

} // extern "C"
