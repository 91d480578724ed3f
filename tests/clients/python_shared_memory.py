"""A multiprocessing.shared_memory block written through one handle and
read through a second that opens it by name.

Run as: python3 -I python_shared_memory.py

Prints one line, "works ..." or "breaks ...", and ends with 0 or 1. The
block is removed whatever happens once it was made: it is named here, in
the library's own form, because the library leaves a block it made behind
when mapping it fails with other than an OSError.
"""

import _posixshmem
import os
import secrets
import sys
import threading
from multiprocessing import shared_memory

NAME = "python-shared-memory"
SIZE = 4096
PATTERN = bytes(range(256)) * (SIZE // 256)


def write_and_read_back(name):
    """(works, what was seen)."""
    first = shared_memory.SharedMemory(name=name, create=True, size=SIZE)
    try:
        first.buf[:SIZE] = PATTERN
        second = shared_memory.SharedMemory(name=name)
        try:
            if second.size != SIZE:
                return False, f"the second handle sees {second.size} bytes, not {SIZE}"
            seen = second.buf[:SIZE].tobytes()
        finally:
            second.close()
    finally:
        first.close()
        first.unlink()
    for offset, (wrote, read) in enumerate(zip(PATTERN, seen)):
        if wrote != read:
            return False, (f"the second handle reads 0x{read:02x} at byte {offset}, "
                           f"not the 0x{wrote:02x} written through the first")
    return True, f"{SIZE} bytes written through one handle read back through a second"


# Where every system call is slow (a sandbox that traps each one), starting
# an interpreter takes seconds: the harness says how many times as long the
# watchdog may wait.
TIME_SCALE = float(os.environ.get("CLIENT_TIME_SCALE", "1"))


def start_watchdog(name, cleanup=lambda: None, limit=5 * TIME_SCALE):
    """Ends the client with its breaks line should a library call never
    return on a deviating system."""
    def give_up():
        print(f"breaks {name}: still running after {limit:g} s", flush=True)
        cleanup()
        os._exit(1)
    watchdog = threading.Timer(limit, give_up)
    watchdog.daemon = True
    watchdog.start()


def remove_if_left(name):
    """Removes the block if it is still there; a removal that fails was
    already the finding of the library's own unlink."""
    try:
        _posixshmem.shm_unlink(f"/{name}")
    except OSError:
        pass


def main():
    name = f"psm_{secrets.token_hex(5)}"
    start_watchdog(NAME, lambda: remove_if_left(name))
    try:
        works, seen = write_and_read_back(name)
    except Exception as error:  # whatever the library raises is the finding
        works, seen = False, f"{type(error).__name__}: {error}"
    finally:
        remove_if_left(name)
    print(f"{'works' if works else 'breaks'} {NAME}: {seen}", flush=True)
    return 0 if works else 1


if __name__ == "__main__":
    sys.exit(main())
