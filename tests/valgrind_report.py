"""Read a memcheck log: count invalid accesses, and definite leaks with a frame of the module.

``make test-valgrind`` runs the lifecycle and lifetime tests under memcheck
and then this filter, which prints a summary and exits non-zero when memcheck
saw any invalid access or a definite leak that passes through ``_local*.so``.
"""

import re
import sys

INVALID = re.compile(r"Invalid (read|write|free)|Mismatched free|Source and destination overlap|uninitialised value")
# glibc's vectorised string routines read whole aligned words past a string's
# end, which memcheck 3.19 reports; they are no access of the module's.
VECTOR_STRING = re.compile(r"at 0x[0-9A-F]+: __\w+_(avx2|evex|sse\d)\w*")
MODULE_FRAME = re.compile(r"_local\.cpython[^ ]*\.so|local\.cpp|/runtime/\w+\.[ch]pp|_local\.hpp")
# While tracemalloc traces, it allocates its record of each new traceback
# (traceback_new) inside the traced allocation, so the module's frames are on
# that block's stack; memcheck reports some of these records lost once tracing
# stops. They are tracemalloc's blocks, not the module's.
TRACEMALLOC_RECORD = re.compile(r"\btraceback_new \(_tracemalloc\.c:\d+\)")


def records(text):
    """Memcheck's reports: runs of lines sharing the ==pid== prefix, split at blank ones."""
    current = []
    for line in text.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if body.strip():
            current.append(body)
        elif current:
            yield current
            current = []
    if current:
        yield current


def main(path):
    with open(path, errors="replace") as log:
        text = log.read()
    invalid = []
    module_leaks = []
    vector_reads = 0
    tracemalloc_records = 0
    for record in records(text):
        head = record[0]
        in_module = any(MODULE_FRAME.search(line) for line in record)
        if INVALID.search(head):
            if not in_module and len(record) > 1 and VECTOR_STRING.search(record[1]):
                vector_reads += 1
            else:
                invalid.append(record)
        elif "definitely lost" in head and in_module:
            if any(TRACEMALLOC_RECORD.search(line) for line in record[1:4]):
                tracemalloc_records += 1
            else:
                module_leaks.append(record)
    totals = r"\s*(definitely|indirectly|possibly) lost:|ERROR SUMMARY"
    summary = [line for record in records(text) for line in record if re.match(totals, line)]
    for record in invalid[:5] + module_leaks[:5]:
        print("\n".join(record) + "\n")
    print("\n".join(summary))
    print(
        "valgrind: %d invalid accesses, %d definite leaks with a frame of the module "
        "(%d over-reads of glibc's vector string code outside the module and %d of tracemalloc's own "
        "records left out)"
        % (len(invalid), len(module_leaks), vector_reads, tracemalloc_records)
    )
    return 1 if invalid or module_leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
