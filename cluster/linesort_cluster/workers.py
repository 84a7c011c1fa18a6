"""The workers a run may use, and the waiting for its tasks.

On a running cluster only workers that see the run's files as this machine
does get tasks: each is checked at the start, and the tasks are bound to
those that passed (Dask's worker restrictions). A task that finds its
worker blind raises; the worker is then left out and the task runs again
on the others (Dask's retry). A program that dies on a living worker is
run again by Dask's own retries, a bounded number of times. The run fails
only when no good worker is left, with a message that names every worker
and why it was left out."""

import queue

from linesort_cluster import sight, tasks

# Tries after the first of a task whose program died on a living worker.
RETRIES = 2
# How often the waiting looks whether a good worker is still there.
LOOK_SECONDS = 1.0


class Workers:
    def __init__(self, client, address, fail):
        """`address` is the running cluster's scheduler, None for the local
        one; `fail(text)` ends the run with a message and never returns."""
        self.client = client
        self.address = address
        self.fail = fail
        self.paths = None
        self.good = None  # every worker, on the local cluster
        self.left_out = {}  # worker: why
        self.calls = {}  # a task's key: its function and arguments

    def check(self, paths):
        """Checks what the workers see of `paths` (see sight.problems()),
        adding to what they were checked for before, and leaves out those
        that do not see them as this machine does."""
        if self.address is None:
            return
        self.paths = dict(self.paths or {}, **paths)
        alive = set(self.client.scheduler_info()["workers"])
        if self.good is not None:
            for worker in self.good - alive:
                self.leave_out(worker, "lost")
        seen = self.client.run(sight.problems, paths, on_error="return",
                               workers=sorted(alive if self.good is None else self.good))
        self.good = self.good or set()
        for worker, problems in seen.items():
            if isinstance(problems, Exception):
                self.leave_out(worker, "lost")
            elif problems:
                self.leave_out(worker, problems[0])
            elif worker not in self.left_out:
                self.good.add(worker)
        self.good -= set(self.left_out)
        if not self.good:
            self.no_worker_left()

    def leave_out(self, worker, why):
        self.left_out.setdefault(worker, why)
        if self.good is not None:
            self.good.discard(worker)

    def no_worker_left(self):
        named = "; ".join(f"worker {worker}: {why}" for worker, why in sorted(self.left_out.items()))
        self.fail(f"check {self.address}: no worker left that sees the files as this machine does "
                  f"(shared storage under the same paths is needed): {named}")

    def submit(self, function, *arguments):
        bound = {} if self.good is None else {"workers": sorted(self.good),
                                              "allow_other_workers": False}
        future = self.client.submit(function, *arguments, pure=False, retries=RETRIES, **bound)
        self.calls[future.key] = (function, arguments)
        return future

    def gather(self, futures, show, each=None):
        """The results of `futures`, in their order, once all have ended;
        `show(done)` tells how many have, `each(index, result)` is called
        as each ends. A result is let go of on the cluster once it is here
        (its place in `futures` emptied): a lost worker that held it makes
        no task run again. A blind worker's task is submitted again for the
        good workers, in its place in `futures`; a task that failed
        otherwise ends the run with its message."""
        # Each future, once it has ended, in the order they end: a callback
        # of the client's puts it here, and this waits on the queue alone,
        # leaving nothing behind on the client's loop.
        ended = queue.SimpleQueue()
        for future in futures:
            future.add_done_callback(ended.put)
        pending = set(futures)
        places = {future: index for index, future in enumerate(futures)}
        results = [None] * len(futures)
        done = 0
        while pending:
            try:
                future = ended.get(timeout=LOOK_SECONDS)
            except queue.Empty:
                if self.good is not None:
                    self.look_for_good_workers(pending)
                continue
            if future not in pending:
                continue
            pending.discard(future)
            if future.status == "error":
                again = self.failed(future, pending)
                places[again] = places[future]
                futures[places[future]] = again
                pending.add(again)
                again.add_done_callback(ended.put)
                continue
            index = places[future]
            try:
                results[index] = future.result()
            except OSError:
                # The worker that held it was lost meanwhile: the scheduler
                # runs the task again, and the future ends once more.
                pending.add(future)
                future.add_done_callback(ended.put)
                continue
            futures[index] = None
            future.release()
            if each is not None:
                each(index, results[index])
            done += 1
            show(done)
        return results

    def failed(self, future, pending):
        """The task in the place of `future`, which failed on a blind worker;
        ends the run for any other failure."""
        error = future.exception()
        blind = sight.blind_of(error)
        if blind is None or self.good is None:
            died = tasks.died_of(error)
            if died is not None:
                self.fail(died)
            raise error
        self.leave_out(*blind)
        if not self.good:
            self.no_worker_left()
        self.restrict(pending)
        return self.submit(*self.calls[future.key][:1], *self.calls[future.key][1])

    def restrict(self, futures):
        workers = sorted(self.good)
        self.client.sync(self.client.scheduler.set_restrictions,
                         worker={future.key: workers for future in futures})

    def look_for_good_workers(self, pending):
        """Fails the run when every good worker is gone (a host lost), unless
        workers that joined since see the files: the `pending` tasks go to
        those then."""
        alive = set(self.client.scheduler_info()["workers"])
        for worker in self.good - alive:
            self.leave_out(worker, "lost")
        if self.good:
            return
        joined = alive - set(self.left_out)
        if joined:
            seen = self.client.run(sight.problems, self.paths, on_error="return",
                                   workers=sorted(joined))
            for worker, problems in seen.items():
                if isinstance(problems, Exception):
                    self.leave_out(worker, "lost")
                elif problems:
                    self.leave_out(worker, problems[0])
                else:
                    self.good.add(worker)
        if not self.good:
            self.no_worker_left()
        if not self.good:
            self.no_worker_left()
        self.restrict(pending)
