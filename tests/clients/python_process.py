"""multiprocessing Events and Process.join between a parent and its
children, as a program hands work to a process, waits for its signal and
stops one that hangs.

Run as: python3 -I python_process.py fork|spawn

The child sets an Event that the parent waits for with a timeout: the wait
must end soon after the set, not with its timeout; it then waits with no
timeout for the parent's Event. An Event that nobody sets must time out in
its time. Process.join with a timeout must return once the child has
ended, with its exit code; for a second child that does not end it must
return at its timeout with the child alive, and after terminate the child
must be reported ended by SIGTERM. Prints one line, "works ..." or
"breaks ...", and ends with 0 or 1; every wait is bounded, the child's
untimed wait by the parent's join and kill.
"""

import multiprocessing
import os
import signal
import sys
import threading
import time

TIME_SCALE = float(os.environ.get("CLIENT_TIME_SCALE", "1"))
LIMIT = 2.0 * TIME_SCALE  # seconds, for anything that a sound system does at once
# A spawned child is a fresh interpreter that must start before it sets
# anything: the parent's wait for its set allows for the start.
START_LIMIT = 5.0 * TIME_SCALE
# The child's pause before its set, so that the parent waits for it.
SET_DELAY = 0.2
# A wait ends within a few milliseconds of the set that ends it; more than
# this, and it was not woken by the set.
MOST_LATENESS = 0.5
TIMED_WAIT = 0.3
JOIN_WAIT = 0.3
# How far a timed wait may stray from its timeout: the clock's rounding
# below, a loaded machine above.
EARLY_SLACK = 0.005
LATE_SLACK = 0.7
# The child that hangs ends by itself after this, should it outlive the
# parent's terminate and kill.
HANG = 30.0

# Every child started, for the clean-up whatever happens.
processes = []


def child(set_by_child, times, set_by_parent):
    time.sleep(SET_DELAY)
    times.send(time.monotonic())
    set_by_child.set()
    set_by_parent.wait()


def hang():
    time.sleep(HANG)


def timed(what, took, timeout):
    """None, or how a wait of `timeout` that took `took` strayed from it."""
    if not timeout - EARLY_SLACK <= took <= timeout + LATE_SLACK:
        return f"{what} of {timeout * 1000:.0f} ms returned after {took * 1000:.0f} ms"
    return None


def events(context):
    """(works, what was seen) for the Events and the join of a child that
    ends, in `context`."""
    set_by_child = context.Event()
    set_by_parent = context.Event()
    never_set = context.Event()
    times, child_times = context.Pipe(duplex=False)
    process = context.Process(target=child, args=(set_by_child, child_times, set_by_parent))
    processes.append(process)
    process.start()
    if not set_by_child.wait(START_LIMIT + SET_DELAY):
        return False, f"the child's Event.set never ended the parent's wait of {START_LIMIT:g} s"
    woke_at = time.monotonic()
    # The child sent its time before it set its Event: the pipe holds it.
    if not times.poll(LIMIT):
        return False, "the child set its Event but its time never came"
    polled = time.monotonic() - woke_at
    if polled > MOST_LATENESS:
        return False, (f"Connection.poll of a pipe that held the child's time returned only "
                       f"after {polled * 1000:.0f} ms")
    late = woke_at - times.recv()
    if late > MOST_LATENESS:
        return False, (f"the parent's timed Event.wait ended {late * 1000:.0f} ms after the "
                       f"child's set: it was not woken by it")
    start = time.monotonic()
    came = never_set.wait(TIMED_WAIT)
    took = time.monotonic() - start
    if came:
        return False, "an Event.wait for an Event nobody sets returned True"
    fault = timed("an Event.wait for an Event nobody sets", took, TIMED_WAIT)
    if fault:
        return False, fault
    set_by_parent.set()
    process.join(LIMIT)
    if process.exitcode is None:
        return False, f"the child waiting for the parent's Event did not end within {LIMIT:g} s"
    if process.exitcode != 0:
        return False, f"the child ended with {process.exitcode}"
    return True, (f"the timed Event.wait ended {late * 1000:.0f} ms after the child's set, "
                  f"one nobody sets timed out after {took * 1000:.0f} ms, "
                  f"the child saw the parent's set and join gave its exit code 0")


def hanging(context):
    """(works, what was seen) for a child that does not end, in `context`."""
    process = context.Process(target=hang)
    processes.append(process)
    process.start()
    start = time.monotonic()
    process.join(JOIN_WAIT)
    took = time.monotonic() - start
    if process.exitcode is not None:
        return False, f"a child that does not end was reported ended with {process.exitcode}"
    if not process.is_alive():
        return False, "a child that does not end was reported not alive"
    fault = timed("the join of a child that does not end", took, JOIN_WAIT)
    if fault:
        return False, fault
    process.terminate()
    process.join(LIMIT)
    if process.exitcode is None:
        return False, f"the terminated child was not reported ended within {LIMIT:g} s"
    if process.exitcode != -signal.SIGTERM:
        return False, f"the terminated child was reported ended with {process.exitcode}"
    return True, (f"the join of one that does not end returned after {took * 1000:.0f} ms, "
                  f"and terminated it ended by SIGTERM")


def end_children():
    for process in processes:
        if process.is_alive():
            process.kill()
            process.join(LIMIT)


def run(context):
    try:
        works, seen = events(context)
        if not works:
            return works, seen
        works, more = hanging(context)
        return works, more if not works else f"{seen}; {more}"
    finally:
        end_children()


# The exit status of the line printed, once it is.
reported = []


def start_watchdog(name, limit):
    """Ends the client with its breaks line, and its children, should a
    library call never return on a deviating system."""
    def give_up():
        # The line is out, and only the clean-up at exit hangs (a queue's
        # feeder thread flushing to a pipe nobody reads): end with its status.
        if reported:
            os._exit(reported[0])
        print(f"breaks {name}: still running after {limit:g} s", flush=True)
        for process in processes:
            try:
                os.kill(process.pid, signal.SIGKILL)
            except OSError:
                pass  # already ended
        os._exit(1)
    watchdog = threading.Timer(limit, give_up)
    watchdog.daemon = True
    watchdog.start()


def main():
    method = sys.argv[1]
    name = f"python-process-{method}"
    start_watchdog(name, limit=START_LIMIT + 1.5 * LIMIT)
    try:
        works, seen = run(multiprocessing.get_context(method))
    except Exception as error:  # whatever the library raises is the finding
        works, seen = False, f"{type(error).__name__}: {error}"
    print(f"{'works' if works else 'breaks'} {name}: {seen}", flush=True)
    reported.append(0 if works else 1)
    return reported[0]


if __name__ == "__main__":
    sys.exit(main())
