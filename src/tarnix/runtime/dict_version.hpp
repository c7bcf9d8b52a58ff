// Dictionary version tags: a dict's tag is unique among all dicts ever made
// and changes whenever its contents change, so an unchanged (dict, tag) pair
// proves that an earlier lookup in it would give the same result again.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnix::runtime {

// 0 where the interpreter keeps no usable tag; callers must not cache then.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

}  // namespace tarnix::runtime
