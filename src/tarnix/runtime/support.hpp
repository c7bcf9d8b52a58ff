// The process-wide support module that every module built on this runtime
// shares: it holds the shared function type and the traceback option.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

inline constexpr const char* kCLineOption = "c_line_in_traceback";

// The module `_tarnix_runtime`, created in sys.modules when absent: a
// borrowed reference, or null with an exception set. Its attribute
// `c_line_in_traceback` (False at first) makes traceback entries name the
// C++ line too.
PyObject* support_module();

}  // namespace tarnix::runtime
