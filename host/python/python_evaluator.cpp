// SPDX-License-Identifier: Apache-2.0
// python_evaluator.cpp - embedded CPython evaluation of the control
// program's Python texts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/python/python_evaluator.h"

#include <mutex>
#include <stdexcept>

// The interpreter is never finalised (see start_interpreter), so under
// LeakSanitizer its own allocations would count as leaks at exit.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libpython3\n";
}
#endif

namespace plc_host {

namespace {

std::once_flag interpreter_started;
std::string interpreter_error;

// The interpreter lives until the process ends: finalising it would wait
// for any thread that a text started, and a restart inside one process is
// not needed. Signal handlers stay the host's.
void start_interpreter()
{
    if (Py_IsInitialized())
        return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        interpreter_error = status.err_msg ? status.err_msg : "unknown error";
        return;
    }
    PyRun_SimpleString("import sys\nsys.stdout = sys.stderr\n");
    // Hand the lock back; every evaluation takes it for itself.
    PyEval_SaveThread();
}

std::string utf8_of(PyObject *text)
{
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (!bytes) {
        PyErr_Clear();
        return "<text not representable>";
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

// "TypeName: message" of the pending exception, which is cleared. Never
// prints it: printing a SystemExit would end the process.
std::string describe_pending_exception()
{
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string name = "Exception";
    if (type) {
        if (PyObject *n = PyObject_GetAttrString(type, "__name__")) {
            if (PyUnicode_Check(n))
                name = utf8_of(n);
            Py_DECREF(n);
        }
        PyErr_Clear();
    }
    std::string message;
    if (value) {
        if (PyObject *s = PyObject_Str(value)) {
            message = utf8_of(s);
            Py_DECREF(s);
        } else {
            PyErr_Clear();
            message = "<message not printable>";
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return message.empty() ? name : name + ": " + message;
}

class InterpreterLock {
public:
    InterpreterLock() : state_(PyGILState_Ensure()) {}
    ~InterpreterLock() { PyGILState_Release(state_); }
    InterpreterLock(const InterpreterLock &) = delete;
    InterpreterLock &operator=(const InterpreterLock &) = delete;

private:
    PyGILState_STATE state_;
};

} // namespace

void start_python_interpreter() { std::call_once(interpreter_started, start_interpreter); }

PythonEvaluator::PythonEvaluator()
{
    start_python_interpreter();
    if (!Py_IsInitialized())
        throw std::runtime_error("the Python interpreter did not start: " + interpreter_error);
    InterpreterLock lock;
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) != 0) {
        Py_XDECREF(ns);
        PyErr_Clear();
        throw std::runtime_error("cannot create the Python namespace");
    }
    PyObject *name = PyUnicode_FromString("__plc__");
    if (name) {
        PyDict_SetItemString(ns, "__name__", name);
        Py_DECREF(name);
    }
    PyErr_Clear();
    namespace_ = ns;
}

PythonEvaluator::~PythonEvaluator()
{
    InterpreterLock lock;
    Py_XDECREF(static_cast<PyObject *>(namespace_));
    PyRun_SimpleString("import sys\nsys.stderr.flush()\n");
    PyErr_Clear();
}

std::string PythonEvaluator::evaluate(std::string_view text)
{
    const std::string source(text);
    InterpreterLock lock;
    const unsigned long self = PyThread_get_thread_ident();
    evaluating_thread_.store(self);

    std::string answer;
    PyObject *code = Py_CompileString(source.c_str(), "<plc>", Py_eval_input);
    if (!code && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
        PyErr_Clear();
        code = Py_CompileString(source.c_str(), "<plc>", Py_file_input);
    }
    if (!code) {
        answer = describe_pending_exception();
    } else {
        PyObject *ns = static_cast<PyObject *>(namespace_);
        PyObject *result = PyEval_EvalCode(code, ns, ns);
        Py_DECREF(code);
        if (!result) {
            answer = describe_pending_exception();
        } else {
            // Statements evaluate to None, so they answer "None".
            PyObject *printed = PyObject_Str(result);
            Py_DECREF(result);
            if (printed) {
                answer = utf8_of(printed);
                Py_DECREF(printed);
            } else {
                answer = describe_pending_exception();
            }
        }
    }

    // Cleared under the interpreter lock, which interrupt() also holds when
    // it checks, so an interrupt lands in this evaluation or in none; one
    // that arrived too late to be raised is dropped here.
    evaluating_thread_.store(0);
    PyThreadState_SetAsyncExc(self, nullptr);
    PyErr_Clear();
    return answer;
}

bool PythonEvaluator::interrupt()
{
    if (evaluating_thread_.load() == 0)
        return false;
    InterpreterLock lock;
    const unsigned long target = evaluating_thread_.load();
    if (target == 0)
        return false;
    PyThreadState_SetAsyncExc(target, PyExc_KeyboardInterrupt);
    return true;
}

} // namespace plc_host
