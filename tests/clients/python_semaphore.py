"""A multiprocessing Semaphore and Lock shared by a parent and its child.

Run as: python3 -I python_semaphore.py fork|spawn

The fork context unlinks each semaphore's name at once and the child keeps
the parent's mapping; the spawn context starts a fresh interpreter that
opens them again by name. Prints one line, "works ..." or "breaks ...", and
ends with 0 or 1; every wait is bounded.
"""

import multiprocessing
import os
import sys
import threading
import time

# Where every system call is slow (a sandbox that traps each one), starting
# an interpreter takes seconds: the harness says how many times as long the
# waits for what a sound system does at once may be.
TIME_SCALE = float(os.environ.get("CLIENT_TIME_SCALE", "1"))
LIMIT = 2.0 * TIME_SCALE  # seconds, for anything that a sound system does at once
# A spawned child is a fresh interpreter, which must start and open the
# semaphores again before it can release one: the parent's wait for that
# release allows for the start, on a loaded machine.
RELEASE_LIMIT = 5.0 * TIME_SCALE
# The child's own wait for the lock, well within the parent's LIMIT for the
# child's end, so that the child tells what it saw.
LOCK_WAIT = 1.0 * TIME_SCALE
TIMED_WAIT = 0.3
# The child's pause before its release, so that the release finds the
# parent waiting for it, as a pool's worker finds its master, rather than
# counted before the parent's first try.
RELEASE_DELAY = 0.05
# How far a timed acquire may stray from its timeout: the clock's rounding
# below, a loaded machine above.
EARLY_SLACK = 0.005
LATE_SLACK = 0.7

# The child's exit codes for what it found wrong.
HELD_LOCK_TAKEN = 2
LOCK_NEVER_CAME = 3
CHILD_FAULTS = {
    HELD_LOCK_TAKEN: "the child took the lock the parent held, without waiting",
    LOCK_NEVER_CAME: f"the child never got the lock within {LOCK_WAIT:g} s of its release",
}


def child(ready, lock):
    if lock.acquire(block=False):
        sys.exit(HELD_LOCK_TAKEN)
    time.sleep(RELEASE_DELAY)
    ready.release()
    if not lock.acquire(timeout=LOCK_WAIT):
        sys.exit(LOCK_NEVER_CAME)
    lock.release()


def child_fault(process):
    """What the child's exit code says went wrong in it."""
    return CHILD_FAULTS.get(process.exitcode, f"the child ended with {process.exitcode}")


def share_with_child(context):
    """(works, what was seen) for one run in `context`."""
    ready = context.Semaphore(0)
    lock = context.Lock()
    lock.acquire()
    process = context.Process(target=child, args=(ready, lock))
    process.start()
    try:
        start = time.monotonic()
        if not ready.acquire(timeout=RELEASE_LIMIT):
            waited = time.monotonic() - start
            if process.exitcode:
                return False, child_fault(process)
            if waited < RELEASE_LIMIT - EARLY_SLACK:
                return False, (f"the parent's {RELEASE_LIMIT:g} s wait for the child's release "
                               f"gave up after {waited * 1000:.0f} ms")
            return False, f"the child's release never reached the parent within {RELEASE_LIMIT:g} s"
        lock.release()
        process.join(LIMIT)
        if process.exitcode is None:
            return False, f"the child did not end within {LIMIT:g} s"
        if process.exitcode != 0:
            return False, child_fault(process)

        start = time.monotonic()
        taken = ready.acquire(timeout=TIMED_WAIT)
        waited = time.monotonic() - start
        timed = f"a {TIMED_WAIT * 1000:.0f} ms timed acquire at count 0"
        if taken:
            return False, f"{timed} succeeded"
        if not TIMED_WAIT - EARLY_SLACK <= waited <= TIMED_WAIT + LATE_SLACK:
            return False, f"{timed} gave up after {waited * 1000:.0f} ms"
        return True, (f"the child waited for the lock and released the semaphore; "
                      f"{timed} gave up after {waited * 1000:.0f} ms")
    finally:
        if process.is_alive():
            process.kill()
            process.join(LIMIT)


def start_watchdog(name, cleanup=lambda: None, limit=RELEASE_LIMIT + LIMIT):
    """Ends the client with its breaks line should a library call never
    return on a deviating system."""
    def give_up():
        print(f"breaks {name}: still running after {limit:g} s", flush=True)
        cleanup()
        os._exit(1)
    watchdog = threading.Timer(limit, give_up)
    watchdog.daemon = True
    watchdog.start()


def main():
    method = sys.argv[1]
    name = f"python-semaphore-{method}"
    start_watchdog(name)
    try:
        works, seen = share_with_child(multiprocessing.get_context(method))
    except Exception as error:  # whatever the library raises is the finding
        works, seen = False, f"{type(error).__name__}: {error}"
    print(f"{'works' if works else 'breaks'} {name}: {seen}", flush=True)
    return 0 if works else 1


if __name__ == "__main__":
    sys.exit(main())
