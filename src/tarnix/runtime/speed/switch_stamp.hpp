// A stamp of "where the running code is": the calling thread's state and its
// context version. CPython moves the version whenever a context is entered or
// left, and greenlet moves it on every switch, so that ContextVar caches go
// stale. So while the stamp stays the same, the same greenlet runs as when it
// was taken; a stamp that moved says nothing either way.
//
// Every field read here is public in CPython 3.9 to 3.15, the free-threaded
// builds included. Whether the greenlet in use really moves the version is
// not promised by its interface, so the caller checks that once at start-up
// before it trusts stamps (and the tests check it on every version).
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnix::runtime {

struct SwitchStamp {
    PyThreadState* thread = nullptr;  // compared by address only
    uint64_t thread_id = 0;           // tells a thread state from its address's next tenant
    uint64_t context_version = 0;

    bool operator==(const SwitchStamp&) const = default;
};

// The stamp now, of the calling thread's state `thread`. A thread keeps its
// state for the length of a call, so a caller that asks for it once may take
// several stamps from it (reading the state is a thread-local lookup, which
// costs more from 3.13 on).
inline SwitchStamp switch_stamp(PyThreadState* thread) { return {thread, thread->id, thread->context_ver}; }

// The stamp now. Called with the interpreter lock held.
inline SwitchStamp switch_stamp() { return switch_stamp(PyThreadState_Get()); }

}  // namespace tarnix::runtime
