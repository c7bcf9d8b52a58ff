// The instance sizes of CPython's own types that an import checks against
// the running interpreter, as the C headers this build saw declare them.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstddef>

namespace tarnix::runtime {

// Code objects: from 3.11 on the record ends in the variable-sized bytecode
// (`co_code_adaptive`), and the type's instance size counts only what comes
// before it; sizeof would add the first element and padding. So the public
// fields end where that array begins.
#if PY_VERSION_HEX >= 0x030B0000
inline constexpr size_t code_record_size = offsetof(PyCodeObject, co_code_adaptive);
#else
inline constexpr size_t code_record_size = sizeof(PyCodeObject);
#endif

// Frame objects: from 3.11 on the record is private and extensions cannot
// know its size; this build reads no field of a frame there, so it expects
// the size of the running interpreter's own frame type, which still refuses
// a substitute of another shape.
#if PY_VERSION_HEX >= 0x030B0000
inline size_t frame_record_size() { return static_cast<size_t>(PyFrame_Type.tp_basicsize); }
#else
inline size_t frame_record_size() { return sizeof(PyFrameObject); }
#endif

}  // namespace tarnix::runtime
