"""Read a memcheck log: count invalid accesses, and definite leaks with a frame of the module.

``make test-valgrind`` runs the lifecycle and lifetime tests under memcheck
and then this filter, which prints a summary and exits non-zero when memcheck
saw any invalid access or a definite leak that passes through ``_local*.so``.
"""

import re
import sys

INVALID = re.compile(r"Invalid (read|write|free)|Mismatched free|Source and destination overlap|uninitialised value")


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
    for record in records(text):
        head = record[0]
        in_module = any("_local" in line and ".so" in line for line in record)
        if INVALID.search(head):
            invalid.append(record)
        elif "definitely lost" in head and in_module:
            module_leaks.append(record)
    summary = [line for record in records(text) for line in record if re.match(r"\s*(definitely|indirectly|possibly) lost:|ERROR SUMMARY", line)]
    for record in invalid[:5] + module_leaks[:5]:
        print("\n".join(record) + "\n")
    print("\n".join(summary))
    print("valgrind: %d invalid accesses, %d definite leaks with a frame of the module" % (len(invalid), len(module_leaks)))
    return 1 if invalid or module_leaks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
