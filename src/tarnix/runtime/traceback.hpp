// Traceback entries for native functions: a failing function calls
// add_traceback at its failure exit, so that Python tracebacks show the
// function's dotted name, its source file and its line.
#pragma once

#include <Python.h>

#include <source_location>

namespace tarnix::runtime {

// One row of a module's table of functions: names and lines are spelled once.
struct Site {
    const char* function;  // dotted name, "pkg.module.Type.method"
    const char* file;      // source file shown in the traceback
    int line;
};

// Adds an entry for `site` to the exception that is set. The C++ caller's
// line is shown as well when the process-wide option asks for it.
void add_traceback(const Site& site, std::source_location where = std::source_location::current());

// The dictionary that entries show as their frame's globals (the module's).
void set_traceback_globals(PyObject* globals);

}  // namespace tarnix::runtime
