#include "traceback.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstdint>

#include "ref.hpp"
#include "support.hpp"

namespace tarnix::runtime {
namespace {

PyObject* traceback_globals = nullptr;  // owned; never released

// Code objects are made once per site and kept: failures on hot paths (a
// missing attribute, say) must not pay for compiling an entry each time.
// The table has a fixed size, so that keeping one allocates nothing and
// cannot fail (operator new would end the process in a build without
// exceptions); a module has a few dozen sites, and one that finds the table
// full gets its code made afresh each time. The code objects are never
// released: nothing runs at process exit that would drop them after CPython
// has finished.
struct CachedCode {
    const Site* site;
    PyObject* code;  // owned
};
constexpr size_t kCachedCodes = 256;  // a power of two
CachedCode code_cache[kCachedCodes];

// The slot of `site`, or the free one where it would go; null when neither
// is left.
CachedCode* code_slot(const Site& site) {
    const size_t home = reinterpret_cast<uintptr_t>(&site) / alignof(Site);
    for (size_t probe = 0; probe < kCachedCodes; ++probe) {
        CachedCode& slot = code_cache[(home + probe) & (kCachedCodes - 1)];
        if (!slot.site || slot.site == &site) return &slot;
    }
    return nullptr;
}

// Whether entries should also name the C++ line. Called with no exception
// set; a failure to tell counts as no, and the name is interned again on
// the next call when interning it failed.
bool want_c_line() {
    static PyObject* option = nullptr;  // owned; never released
    if (!option) option = PyUnicode_InternFromString(kCLineOption);
    PyObject* module = support_module();
    PyObject* value = module && option ? PyDict_GetItemWithError(PyModule_GetDict(module), option) : nullptr;
    int truth = value ? PyObject_IsTrue(value) : 0;
    PyErr_Clear();
    return truth > 0;
}

Ref make_code(const Site& site, const std::source_location& where) {
    if (want_c_line()) {
        // Formatted by CPython rather than std::to_string, whose digit table
        // would be a symbol exported from the module.
        Ref name(
            PyUnicode_FromFormat("%s (%s:%u)", site.function, where.file_name(), static_cast<unsigned>(where.line())));
        const char* text = name ? PyUnicode_AsUTF8(name.borrow()) : nullptr;
        return Ref(text ? reinterpret_cast<PyObject*>(PyCode_NewEmpty(site.file, text, site.line)) : nullptr);
    }
    if (const CachedCode* cached = code_slot(site); cached && cached->site) return Ref::share(cached->code);
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(site.file, site.function, site.line)));
    // Found again: making the code may collect, and a finalizer's failure
    // may have taken the slot meanwhile.
    CachedCode* slot = code ? code_slot(site) : nullptr;
    if (slot && !slot->site) *slot = {&site, new_ref(code.borrow())};
    return code;
}

}  // namespace

void set_traceback_globals(PyObject* globals) { store_field(traceback_globals, Ref::share(globals)); }

void add_traceback(const Site& site, std::source_location where) {
    // Building the entry runs ordinary C API calls, which must not see the
    // pending exception; it is set aside and put back before the entry is added.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref code = make_code(site, where);
    Ref globals = traceback_globals ? Ref::share(traceback_globals) : Ref(PyDict_New());
    Ref frame;
    if (code && globals) {
        frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.borrow()), globals.borrow(), nullptr)));
    }
    PyErr_Clear();  // an entry that cannot be built is left out; the original error stands
    PyErr_Restore(type, value, tb);
    // The entry's line is the code object's first line: a frame that never
    // ran reports that line on every version, so no frame field is written
    // (frames are opaque from 3.11 on).
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.borrow()));
}

}  // namespace tarnix::runtime
