// A table of owned ints keyed by the address each one equals.
//
// id() of an object is its address, so an int made once for an address is
// right for whatever lives there next, and a caller that keeps such ints can
// hand out the very object it stored elsewhere as a key, which a dictionary
// then matches by identity, without making an int or comparing two.
//
// Open addressing with linear probing, at most half full: the table grows
// with the addresses in use and shrinks again when most have been forgotten,
// so that it holds what is live, not what ever was. An int that only the
// table still holds (its other owners dropped it without forgetting it) is
// dropped when the table is rebuilt. Dropping an int runs no code, and the
// table's own memory comes from PyMem, which never collects: no call here
// runs Python code or sets an exception. A failed allocation leaves the
// table as it was, which only costs the caller an int of its own later.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarnix::runtime {

class AddressInts {
public:
    // The int kept for `address` (borrowed), or null.
    PyObject* find(uintptr_t address) const {
        if (!slots_) return nullptr;
        for (size_t i = home(address);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (!slot.id || slot.address == address) return slot.id;
        }
    }

    // Keeps `id` (an exact int equal to `address`) for `address`, unless the
    // table keeps another int for it that someone else still holds: taking
    // its place would only trade one holder's hits for another's.
    void keep(uintptr_t address, PyObject* id) {
        if (!slots_ || 2 * (used_ + 1) > capacity()) {
            if (!rebuild(2 * (used_ + 1))) return;  // twice the room, a quarter full
        }
        Slot& slot = probe(address);
        if (slot.id) {
            if (slot.id == id || Py_REFCNT(slot.id) > 1) return;
            Py_INCREF(id);
            Py_DECREF(std::exchange(slot.id, id));  // an int: no code runs
            return;
        }
        Py_INCREF(id);
        slot = {address, id};
        used_++;
    }

    // Drops the int kept for `address` if it is `id`.
    void forget(uintptr_t address, PyObject* id) {
        if (!slots_) return;
        size_t hole = home(address);
        for (;; hole = (hole + 1) & mask_) {
            if (!slots_[hole].id) return;
            if (slots_[hole].address == address) break;
        }
        if (slots_[hole].id != id) return;
        Py_DECREF(id);  // an int: no code runs
        used_--;
        // Backward-shift deletion: every later slot of the run that may
        // move into the hole does, so that no probe stops short of its
        // int and no tombstone is left.
        for (size_t next = (hole + 1) & mask_; slots_[next].id; next = (next + 1) & mask_) {
            const size_t wanted = home(slots_[next].address);
            if (((next - wanted) & mask_) >= ((next - hole) & mask_)) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = {};
        // Shrunk only once far below its room, so that a burst's table is
        // rebuilt a few times on its way down, each time for many deaths.
        if (capacity() > kMinCapacity && 32 * used_ < capacity()) rebuild(4 * used_);
    }

    // Called by a holder of `id` (any object) just before it drops it: when
    // only the table and that holder still hold it, nothing keys an address
    // by it any more, and the table drops it too. Its other holders forget
    // it as they go, but a greenlet freed as cyclic garbage, with the keys
    // and callbacks that hold its id, runs none of its callbacks.
    void let_go(PyObject* id) {
        if (Py_REFCNT(id) == 2 && PyLong_CheckExact(id)) forget_int(id);
    }

    // The same for each key of `dict`, which is about to drop them all. Out
    // of line, as forget_int() below. An empty dict is not walked: one whose
    // making ran out of memory has no table to walk.
    [[gnu::noinline]] void let_go_keys(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) return;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value)) let_go(key);
    }

    size_t size() const { return used_; }

private:
    struct Slot {
        uintptr_t address = 0;
        PyObject* id = nullptr;  // owned; null for an empty slot
    };
    static constexpr size_t kMinCapacity = 4096;  // a power of two; 64 KiB

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

    // forget() for the address an int equals (an int that equals no address
    // is not there). Out of line: its callers are deallocations, where a copy
    // of forget() in each would only use up inlining that the attribute paths
    // need.
    [[gnu::noinline]] void forget_int(PyObject* id) {
        forget(static_cast<uintptr_t>(PyLong_AsUnsignedLongLongMask(id)), id);
    }

    size_t home(uintptr_t address) const {
        // Objects are aligned, so the low bits tell little: a multiplicative
        // hash spreads neighbouring addresses over the slots.
        return static_cast<size_t>((uint64_t{address} * 0x9E3779B97F4A7C15u) >> shift_);
    }

    Slot& probe(uintptr_t address) {
        for (size_t i = home(address);; i = (i + 1) & mask_) {
            if (!slots_[i].id || slots_[i].address == address) return slots_[i];
        }
    }

    // Moves the ints that someone else still holds into a table of at least
    // `room` slots, and drops the rest.
    bool rebuild(size_t room) {
        size_t capacity = kMinCapacity;
        int shift = 64 - std::countr_zero(kMinCapacity);
        while (capacity < room) capacity *= 2, shift--;
        auto* slots = static_cast<Slot*>(PyMem_Calloc(capacity, sizeof(Slot)));
        if (!slots) return false;
        Slot* old = std::exchange(slots_, slots);
        const size_t old_capacity = old ? mask_ + 1 : 0;
        mask_ = capacity - 1;
        shift_ = shift;
        used_ = 0;
        for (size_t i = 0; i < old_capacity; i++) {
            if (!old[i].id) continue;
            if (Py_REFCNT(old[i].id) > 1) {
                probe(old[i].address) = old[i];
                used_++;
            } else {
                Py_DECREF(old[i].id);  // an int: no code runs
            }
        }
        PyMem_Free(old);
        return true;
    }

    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t used_ = 0;
};

}  // namespace tarnix::runtime
