// SPDX-License-Identifier: Apache-2.0
// python_evaluator_none.cpp - the evaluator of a host built without an
// embedded interpreter (the Windows host where no CPython for Windows is at
// hand): every Python text is answered "Python not available", so the
// program's Python blocks see a defined answer and the exchange goes on.
#include "host/python/python_evaluator.h"

namespace plc_host {

void start_python_interpreter() {}

PythonEvaluator::PythonEvaluator() = default;
PythonEvaluator::~PythonEvaluator() = default;

std::string PythonEvaluator::evaluate(std::string_view) { return "Python not available"; }

bool PythonEvaluator::interrupt() { return false; }

} // namespace plc_host
