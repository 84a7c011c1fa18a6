"""The workers a run may use, and the waiting for its tasks.

On a running cluster only workers that see the run's files as this machine
does get tasks: each is checked at the start, and the tasks are bound to
those that passed (Dask's worker restrictions). A task that finds its
worker blind raises; the worker is then left out and the task runs again
on the others (Dask's retry). A program that dies on a living worker is
run again by Dask's own retries, a bounded number of times. The run fails
only when no good worker is left, with a message that names every worker
and why it was left out."""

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

    def check(self, paths):
        """Checks what the workers see of `paths` (see sight.problems()),
        adding to what they were checked for before, and leaves out those
        that do not see them as this machine does."""
        if self.address is None:
            return
        self.paths = dict(self.paths or {}, **paths)
        seen = self.client.run(sight.problems, paths,
                               workers=None if self.good is None else sorted(self.good))
        self.good = self.good or set()
        for worker, problems in seen.items():
            if problems:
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
        return self.client.submit(function, *arguments, pure=False, retries=RETRIES, **bound)

    def gather(self, futures, show):
        """The results of `futures`, once all have ended; `show(done)`
        tells how many have. A blind worker's task runs again elsewhere; a
        task that failed otherwise ends the run with its message."""
        from distributed import wait

        pending = set(futures)
        done = 0
        while pending:
            try:
                finished, pending = wait(list(pending), timeout=LOOK_SECONDS,
                                         return_when="FIRST_COMPLETED")
            except TimeoutError:
                finished = set()
            for future in finished:
                if future.status == "error":
                    self.failed(future, pending)
                    if future in pending:
                        continue
                done += 1
                show(done)
            if pending and self.good is not None:
                self.look_for_good_workers(pending)
        return self.client.gather(futures)

    def failed(self, future, pending):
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
        pending.add(future)
        self.restrict(pending)
        self.client.retry([future])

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
            seen = self.client.run(sight.problems, self.paths, workers=sorted(joined))
            for worker, problems in seen.items():
                if problems:
                    self.leave_out(worker, problems[0])
                else:
                    self.good.add(worker)
        if not self.good:
            self.no_worker_left()
        if not self.good:
            self.no_worker_left()
        self.restrict(pending)
