#!/usr/bin/env python3
"""Searches the memory of a running process for texts: secrets it should have
wiped, and one it must hold, which shows the right process was read.

    find_in_memory.py PID [--pin PIN] TEXT...

Every readable mapping of the process (its heap and stacks, the libraries and
modules it loaded, under wine the Windows process's whole address space) is
read through /proc/PID/mem and searched for each TEXT, in UTF-8 and in
UTF-16LE; --pin PIN stands for the texts pin_texts() makes of it, first.
Prints one line per copy found (address, mapping, the text's number from 1,
encoding) and exits 1 when there is any, 0 when there is none, 2 when the
memory could not be read at all (a process that ended, or no right to read
it: a reader that proves nothing must not pass).

Mappings larger than 1 TiB are skipped: only a sanitizer's shadow memory is
that large, and it holds no data of the program.

Imported, assert_no_pin_left() does the search for a window test: while the
test RA holds its answer to the agent's post.
"""
import re
import sys
import time

CHUNK = 1 << 20
SKIP_LARGER = 1 << 40
MAPPING = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def needles_of(texts):
    out = []
    for text in texts:
        out.append((text, "UTF-8", text.encode("utf-8")))
        out.append((text, "UTF-16LE", text.encode("utf-16-le")))
    return out


def find(pid, texts):
    """The copies found, as (address, mapping, text, encoding); the bytes read."""
    needles = needles_of(texts)
    overlap = max(len(n) for _, _, n in needles) - 1
    hits, read_total = [], 0
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        regions = [MAPPING.match(line) for line in maps]
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for m in regions:
            if m is None or "r" not in m.group(3):
                continue
            start, end, name = int(m.group(1), 16), int(m.group(2), 16), m.group(4)
            if end - start > SKIP_LARGER or name == "[vsyscall]":
                continue
            tail = b""
            for at in range(start, end, CHUNK):
                try:
                    mem.seek(at)
                    data = mem.read(min(CHUNK, end - at))
                except OSError:
                    # Pages that cannot be read (a guard page, [vvar]) hold
                    # nothing of the program's.
                    tail = b""
                    continue
                read_total += len(data)
                window = tail + data
                base = at - len(tail)
                for text, encoding, needle in needles:
                    pos = window.find(needle)
                    while pos != -1:
                        if pos + len(needle) > len(tail):
                            hits.append((base + pos, name or "[anonymous]", text, encoding))
                        pos = window.find(needle, pos + 1)
                tail = window[-overlap:] if overlap else b""
    return hits, read_total


def pin_texts(pin):
    """The PIN, and its tail past the first 16 bytes. Allocators write their
    own data at the start of a block they free (AddressSanitizer 8 bytes,
    wine's heap 16), so a freed copy that was never wiped keeps only its
    tail: a PIN of 24 characters leaves 8 to find."""
    return [pin, pin[16:]] if len(pin) >= 24 else [pin]


def search_while_held(pid, ra_log, release, pin, control, seconds=120):
    """For an agent whose post the test RA (--ra, with --hold-until RELEASE)
    holds: waits until the RA's log RA_LOG records a post, searches the
    agent's memory for the PIN, then lets the RA answer. Returns the copies
    of the PIN (address, mapping, text, encoding) and whether the text
    `control` was found, which shows the agent's memory was read; None when
    no post came in time."""
    def posted():
        try:
            with open(ra_log, encoding="utf-8") as f:
                # A line still being written is not a post yet.
                return any(line.endswith("}\n") for line in f)
        except FileNotFoundError:
            return False

    try:
        deadline = time.monotonic() + seconds
        while not posted() and time.monotonic() < deadline:
            time.sleep(0.1)
        if not posted():
            return None
        texts = pin_texts(pin)
        hits, _ = find(pid, texts + [control])
        return ([h for h in hits if h[2] in texts],
                any(h[2] == control for h in hits))
    finally:
        open(release, "w").close()


def assert_no_pin_left(test, pid, ra_log, release, pin, control, seconds=120):
    """search_while_held(), as the assertions of the unittest case `test`."""
    found = search_while_held(pid, ra_log, release, pin, control, seconds)
    test.assertIsNotNone(found, "the agent posted nothing")
    copies, control_found = found
    test.assertTrue(control_found, "the identifier is not found either: not the agent's memory")
    test.assertEqual(copies, [], "copies of the PIN (address, mapping, text, encoding)")


def main():
    args = sys.argv[1:]
    if args[1:2] == ["--pin"]:
        args = args[:1] + pin_texts(args[2]) + args[3:] if len(args) >= 3 else []
    if len(args) < 2:
        print("usage: find_in_memory.py PID [--pin PIN] TEXT...", file=sys.stderr)
        return 2
    pid, texts = int(args[0]), args[1:]
    try:
        hits, read_total = find(pid, texts)
    except OSError as e:
        print(f"cannot read the memory of process {pid}: {e.strerror}", file=sys.stderr)
        return 2
    if read_total == 0:
        print(f"nothing of process {pid}'s memory could be read", file=sys.stderr)
        return 2
    for address, mapping, text, encoding in hits:
        print(f"0x{address:x} {mapping}: text #{texts.index(text) + 1} in {encoding}")
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
