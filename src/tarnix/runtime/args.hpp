// Argument parsing and the checks of declared types, with the messages that
// every function of a module built on this runtime shares.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// The keyword arguments of one call, as a vectorcall passes them (names tuple
// plus values after the positional ones) or as tp_call and tp_init do (a dict).
class Keywords {
public:
    static Keywords from_dict(PyObject* dict) noexcept { return Keywords(dict, nullptr, nullptr); }
    static Keywords from_vector(PyObject* names, PyObject* const* values) noexcept {
        return Keywords(nullptr, names, values);
    }
    // Steps through the items: borrowed key and value; false at the end.
    bool next(Py_ssize_t* pos, PyObject** key, PyObject** value) const noexcept;

private:
    Keywords(PyObject* dict, PyObject* names, PyObject* const* values) noexcept
        : dict_(dict), names_(names), values_(values) {}
    PyObject* dict_;
    PyObject* names_;
    PyObject* const* values_;
};

// A signature whose named parameters are all required and may be passed by
// position or by keyword, optionally followed by *args and **kw.
struct Signature {
    const char* function;    // bare name, as the messages show it
    PyObject* const* names;  // interned parameter names
    Py_ssize_t count;        // how many named parameters
    bool star_args = false;
    bool star_kw = false;
};

// Fills values[0..count) with borrowed references. With star_args, *extra_args
// receives the remaining positional arguments as a new tuple; with star_kw,
// *extra_kw receives a new dict of the other keywords. Returns -1 with the
// exception set on a mismatch.
int parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw,
                    PyObject** values, Ref* extra_args = nullptr, Ref* extra_kw = nullptr);

// The same for a tp_init or tp_call slot, which receives a tuple and an
// optional dict.
inline int parse_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values) {
    return parse_arguments(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), Keywords::from_dict(kwargs),
                           values);
}

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)":
// "exactly" when `exact`, otherwise "at least" or "at most" by the count given.
void raise_argument_count(const char* function, bool exact, Py_ssize_t expected, Py_ssize_t given);

// Checks that every key of a keyword dict is a str: "%.200s() keywords must be strings".
int check_keywords_are_strings(const char* function, PyObject* kwargs);

// A parameter declared with a type; None passes. "Argument ... has incorrect type".
int check_argument_type(PyObject* value, PyTypeObject* type, const char* param_name);

// A value converted to one of the module's types (or a subtype); None passes
// unless `none_passes` is false. TypeError "Cannot convert %.200s to %.200s".
int check_convertible(PyObject* value, PyTypeObject* type, bool none_passes = true);

// A field declared as exactly `type` (no subclass); None passes unless
// `none_passes` is false. TypeError "Expected %.16s, got %.200s".
int check_exact(PyObject* value, PyTypeObject* type, bool none_passes = true);

}  // namespace tarnix::runtime
