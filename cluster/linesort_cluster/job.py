"""What every task of a run is given: where the files are, as the workers
reach them, and how the messages name them."""

import dataclasses


@dataclasses.dataclass
class Job:
    linesort: str
    task: str
    trim: bool
    # The input as workers open it, and as the messages name it.
    input: str
    input_name: str
    # The run's own directory for the sorted ranges, as workers reach it,
    # and as messages name the directory it lies in.
    scratch: str
    scratch_name: str
    # The run's own directory that holds the new output, and the new
    # output's name in it; OUTPUT as the messages name it.
    home: str = ""
    output: str = ""
    output_name: str = ""
    # Where the task program made the new output, which workers write
    # through a path of its own: the owner, device and inode it must have.
    output_identity: list = None
    # What a worker of a running cluster checks before each task: every
    # path it must see, with what it must be (see sight.problems()); and
    # what the run's own directories must be, on every worker.
    sight: dict = None
    directories: dict = None
    samples: int = 0

    def fields(self):
        """The job as it travels to the workers: a plain dict, which the
        workers of a running cluster can take without this package."""
        return dataclasses.asdict(self)

    @classmethod
    def of(cls, fields):
        return fields if isinstance(fields, cls) else cls(**fields)
