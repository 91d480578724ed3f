"""multiprocessing queues between a parent and its child, as a worker pool
hands out work and collects results.

Run as: python3 -I python_queue.py fork|spawn

A bounded Queue filled by the parent must say it is full and not empty; a
put on it then blocks until the child gets an item, and ends soon after
that get, and while it waits another thread must still see the queue
full. The child sends back what it got, in order, with the time of its
first get, through a second Queue, and takes every item of a JoinableQueue
with task_done, whose join in the parent then returns. Prints one line,
"works ..." or "breaks ...", and ends with 0 or 1; every wait is bounded,
JoinableQueue.join, which takes no timeout, by the watchdog.
"""

import multiprocessing
import os
import queue
import sys
import threading
import time

TIME_SCALE = float(os.environ.get("CLIENT_TIME_SCALE", "1"))
LIMIT = 2.0 * TIME_SCALE  # seconds, for anything that a sound system does at once
# A spawned child is a fresh interpreter that must start before it gets
# anything: the waits for its first step allow for the start.
START_LIMIT = 5.0 * TIME_SCALE
MAXSIZE = 2
ITEMS = [1, 2]
BLOCKED_ITEM = 3
TASKS = ["a", "b", "c"]
# The child's pause before its first get, so that the parent's put blocks,
# and before it takes the tasks, so that the parent's join waits.
GET_DELAY = 0.5
# A blocked put ends within a few milliseconds of the get that makes room;
# more than this, and it was not woken by it.
MOST_LATENESS = 0.5

# The child's exit codes for what it found wrong.
GET_TIMED_OUT = 2
TASKS_WRONG = 3
CHILD_FAULTS = {
    GET_TIMED_OUT: f"the child's get found nothing within {START_LIMIT:g} s",
    TASKS_WRONG: "the child got other tasks than were put",
}


def child(work, results, tasks):
    try:
        time.sleep(GET_DELAY)
        first = work.get(timeout=START_LIMIT)
        got_at = time.monotonic()
        rest = [work.get(timeout=LIMIT) for _ in ITEMS]
    except queue.Empty:
        sys.exit(GET_TIMED_OUT)
    results.put((got_at, [first] + rest))
    time.sleep(GET_DELAY)
    taken = []
    for _ in TASKS:
        try:
            taken.append(tasks.get(timeout=LIMIT))
        except queue.Empty:
            sys.exit(GET_TIMED_OUT)
        tasks.task_done()
    if taken != TASKS:
        sys.exit(TASKS_WRONG)


def child_fault(process):
    """What the child's exit code says went wrong in it."""
    return CHILD_FAULTS.get(process.exitcode, f"the child ended with {process.exitcode}")


def fill(work):
    """None, or what a full queue said wrong of itself."""
    if not work.empty():
        return "a new queue is not empty"
    for item in ITEMS:
        work.put(item, timeout=LIMIT)
    if not work.full():
        return f"a queue of {MAXSIZE} with {len(ITEMS)} items put is not full"
    if work.qsize() != len(ITEMS):
        return f"a queue with {len(ITEMS)} items put has qsize {work.qsize()}"
    try:
        work.put(BLOCKED_ITEM, block=False)
        return "a put without blocking on a full queue succeeded"
    except queue.Full:
        pass
    # The feeder thread moves the items into the pipe in its own time.
    deadline = time.monotonic() + LIMIT
    while work.empty() and time.monotonic() < deadline:
        time.sleep(0.01)
    if work.empty():
        return f"a full queue still says it is empty after {LIMIT:g} s"
    return None


def hand_over(context):
    """(works, what was seen) for one run in `context`."""
    work = context.Queue(MAXSIZE)
    results = context.Queue()
    tasks = context.JoinableQueue()
    fault = fill(work)
    if fault:
        return False, fault
    for task in TASKS:
        tasks.put(task)
    process = context.Process(target=child, args=(work, results, tasks))
    process.start()
    seen_blocked = []

    def look_while_blocked():
        # The put waits by then, and the child, still in its pause, has got
        # nothing, however loaded the machine.
        time.sleep(GET_DELAY / 5)
        seen_blocked.append((work.full(), work.qsize()))

    watcher = threading.Thread(target=look_while_blocked)
    try:
        watcher.start()
        start = time.monotonic()
        try:
            work.put(BLOCKED_ITEM, timeout=START_LIMIT + GET_DELAY)
        except queue.Full:
            if process.exitcode:
                return False, child_fault(process)
            waited = time.monotonic() - start
            return False, (f"the put blocked on a full queue gave up after {waited * 1000:.0f} ms "
                           f"of its {START_LIMIT + GET_DELAY:g} s timeout")
        put_at = time.monotonic()
        blocked = put_at - start
        watcher.join()
        if seen_blocked != [(True, MAXSIZE)]:
            full, size = seen_blocked[0]
            return False, (f"while a put waited on it, the full queue said full() {full}, "
                           f"qsize() {size}")
        try:
            got_at, got = results.get(timeout=LIMIT)
        except queue.Empty:
            if process.exitcode:
                return False, child_fault(process)
            return False, f"the child's results never came within {LIMIT:g} s"
        if got != ITEMS + [BLOCKED_ITEM]:
            return False, f"the child got {got}, not {ITEMS + [BLOCKED_ITEM]}"
        # The get makes room before it returns, so the put may end first.
        if put_at - got_at > MOST_LATENESS:
            return False, (f"the blocked put ended {(put_at - got_at) * 1000:.0f} ms after the "
                           f"child's get made room: it was not woken by it")
        tasks.join()
        process.join(LIMIT)
        if process.exitcode is None:
            return False, f"the child did not end within {LIMIT:g} s"
        if process.exitcode != 0:
            return False, child_fault(process)
        if not work.empty() or work.full():
            return False, "a drained queue says it is not empty, or full"
        return True, (f"a full queue of {MAXSIZE} said so; a put blocked {blocked * 1000:.0f} ms "
                      f"until the child's get; the child got every item in order and every task, "
                      f"and join returned")
    finally:
        if watcher.is_alive():
            watcher.join(LIMIT)
        if process.is_alive():
            process.kill()
            process.join(LIMIT)


# The exit status of the line printed, once it is.
reported = []


def start_watchdog(name, limit):
    """Ends the client with its breaks line should a library call never
    return on a deviating system; its child ends by its own bounded waits."""
    def give_up():
        # The line is out, and only the clean-up at exit hangs (a queue's
        # feeder thread flushing to a pipe nobody reads): end with its status.
        if reported:
            os._exit(reported[0])
        print(f"breaks {name}: still running after {limit:g} s", flush=True)
        os._exit(1)
    watchdog = threading.Timer(limit, give_up)
    watchdog.daemon = True
    watchdog.start()


def main():
    method = sys.argv[1]
    name = f"python-queue-{method}"
    # Past the waits the client bounds itself, the child's start and pauses.
    start_watchdog(name, limit=START_LIMIT + 2 * LIMIT + 2 * GET_DELAY)
    try:
        works, seen = hand_over(multiprocessing.get_context(method))
    except Exception as error:  # whatever the library raises is the finding
        works, seen = False, f"{type(error).__name__}: {error}"
    print(f"{'works' if works else 'breaks'} {name}: {seen}", flush=True)
    reported.append(0 if works else 1)
    return reported[0]


if __name__ == "__main__":
    sys.exit(main())
