"""Where linesort-task is, the private program that moves a sort's bytes
for the cluster (the merge of a part's pieces into the output), and how a
worker runs it."""

import os

NAME = "linesort-task"
# A build of the project that the tests or a developer point at.
ENVIRONMENT = "LINESORT_CLUSTER_TASK"


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find(linesort, program):
    """The task program: the one the environment names, else the one
    beside the linesort that the workers run (a build tree), else the one
    installed with `program` (this program's script) under libexec."""
    given = os.environ.get(ENVIRONMENT)
    if given:
        return os.path.abspath(given) if _executable(given) else None
    here = os.path.dirname(os.path.realpath(program))
    candidates = [os.path.join(os.path.dirname(linesort), NAME)] if linesort else []
    candidates.append(os.path.join(here, os.pardir, "libexec", "linesort-cluster", NAME))
    for candidate in candidates:
        if _executable(candidate):
            return os.path.realpath(candidate)
    return None


def message_of(status, output, what, worker):
    """The failure text of a task program run on `worker` that did not
    succeed: its own message without "[ERR] ", or how it ended; None for
    one that did."""
    lines = [line for line in output.decode("utf-8", "replace").splitlines() if line.strip()]
    if status == 0:
        return None
    if status > 0 and lines and lines[0].startswith("[ERR] "):
        return lines[0][len("[ERR] "):].rstrip("\r")
    how = f"was killed by signal {-status}" if status < 0 else f"ended with status {status}"
    detail = f": {lines[0]}" if lines else ""
    return f"{what}: {NAME} on {worker} {how}{detail}"
