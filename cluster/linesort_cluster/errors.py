"""How a run ends early, and the failures that tasks give back.

`Failure` ends the run with one "[ERR] " message on standard output and
status 1. A task never raises for a failure that is expected: it gives
back one of the values below, which the driver turns into its message."""

import dataclasses


class Failure(Exception):
    """Ends the run with "[ERR] TEXT" on standard output, status 1."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class Interrupted(BaseException):
    """A signal that ends the run, as Ctrl+C does."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


@dataclasses.dataclass(frozen=True)
class TaskFailure:
    """A task that failed with a message of the run's own wording."""

    text: str


@dataclasses.dataclass(frozen=True)
class TooLong:
    """A line longer than linesort takes, the `line`th of a range."""

    line: int
