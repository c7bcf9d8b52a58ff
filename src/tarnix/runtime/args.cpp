#include "args.hpp"

namespace tarnix::runtime {

// Start with *pos at 0 and pass it back untouched: for a dict it is PyDict_Next's opaque cursor,
// otherwise an index shared by names_ and values_. Key and value come out as borrowed references.
bool Keywords::next(Py_ssize_t* pos, PyObject** key, PyObject** value) const noexcept {
    if (dict_) return PyDict_Next(dict_, pos, key, value);
    if (!names_ || *pos >= PyTuple_GET_SIZE(names_)) return false;
    *key = PyTuple_GET_ITEM(names_, *pos);
    *value = values_[*pos];
    ++*pos;
    return true;
}

void raise_argument_count(const char* function, bool exact, Py_ssize_t expected, Py_ssize_t given) {
    // Without exact, the bound depends on the shortfall: expected 2, given 1 reads "at least 2".
    const char* bound = exact ? "exactly" : given < expected ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound,
                 expected, expected == 1 ? "" : "s", given);
}

namespace {

// "keywords must be strings", for a keyword name that is not a str.
int check_keyword_is_string(const char* function, PyObject* key) {
    if (PyUnicode_Check(key)) return 0;
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
    return -1;
}

// Position of `key` among the parameter names: interned names match by
// pointer, anything else by value. -1 when it names no parameter.
Py_ssize_t find_parameter(const Signature& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (sig.names[i] == key) return i;
    }
    // Reached only when no pointer matched. Comparing lengths first avoids most full comparisons.
    // The key must already be a str, which parse_arguments checks before calling.
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_GET_LENGTH(sig.names[i]) == PyUnicode_GET_LENGTH(key) &&
            PyUnicode_Compare(sig.names[i], key) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

int check_keywords_are_strings(const char* function, PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (check_keyword_is_string(function, key) < 0) return -1;
    }
    return 0;
}

int parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw,
                    PyObject** values, Ref* extra_args, Ref* extra_kw) {
    const bool exact = !sig.star_args;
    if (nargs > sig.count && !sig.star_args) {
        raise_argument_count(sig.function, exact, sig.count, nargs);
        return -1;
    }
    Py_ssize_t positional = nargs < sig.count ? nargs : sig.count;
    for (Py_ssize_t i = 0; i < sig.count; ++i) values[i] = i < positional ? args[i] : nullptr;
    if (sig.star_args) {
        extra_args->reset(PyTuple_New(nargs - positional));
        if (!*extra_args) return -1;
        for (Py_ssize_t i = positional; i < nargs; ++i) {
            PyTuple_SET_ITEM(extra_args->borrow(), i - positional, new_ref(args[i]));
        }
    }
    if (sig.star_kw) {
        extra_kw->reset(PyDict_New());
        if (!*extra_kw) return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (kw.next(&pos, &key, &value)) {
        if (check_keyword_is_string(sig.function, key) < 0) return -1;
        Py_ssize_t index = find_parameter(sig, key);
        if (index < 0 && PyErr_Occurred()) return -1;
        if (index >= 0) {
            if (index < positional) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.function, key);
                return -1;
            }
            values[index] = value;
        } else if (sig.star_kw) {
            if (PyDict_SetItem(extra_kw->borrow(), key, value) < 0) return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (!values[i]) {
            raise_argument_count(sig.function, exact, sig.count, nargs);
            return -1;
        }
    }
    return 0;
}

int check_argument_type(PyObject* value, PyTypeObject* type, const char* param_name) {
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    // None passes for every type; the identity test spares exact matches the subtype lookup.
    if (value == Py_None || Py_TYPE(value) == type || PyType_IsSubtype(Py_TYPE(value), type)) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param_name,
                 type->tp_name, Py_TYPE(value)->tp_name);
    return -1;
}

int check_convertible(PyObject* value, PyTypeObject* type, bool none_passes) {
    // Subclass instances are accepted here, while None needs none_passes unless type itself
    // matches it.
    if ((none_passes && value == Py_None) || PyObject_TypeCheck(value, type)) return 0;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name, type->tp_name);
    return -1;
}

int check_exact(PyObject* value, PyTypeObject* type, bool none_passes) {
    // Identity of the type is required, so an instance of a subclass is rejected.
    if ((none_passes && value == Py_None) || Py_TYPE(value) == type) return 0;
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
    return -1;
}

}  // namespace tarnix::runtime
