#include "traceback.hpp"

#include <frameobject.h>

#include <unordered_map>

#include "ref.hpp"
#include "support.hpp"

namespace tarnix::runtime {
namespace {

PyObject* traceback_globals = nullptr;  // owned; never released
// Code objects are made once per site and kept: failures on hot paths (a
// missing attribute, say) must not pay for compiling an entry each time.
// Allocated once and never destroyed: a destructor run at process exit would
// drop the only pointers to the cached code objects, long after CPython has
// finished with them.
auto& code_cache = *new std::unordered_map<const Site*, PyObject*>();

// Whether entries should also name the C++ line. Called with no exception
// set; a failure to tell counts as no.
bool want_c_line() {
    static PyObject* option = PyUnicode_InternFromString(kCLineOption);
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
    auto found = code_cache.find(&site);
    if (found != code_cache.end()) return Ref::share(found->second);
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(site.file, site.function, site.line));
    if (code) code_cache.emplace(&site, new_ref(code));
    return Ref(code);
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
