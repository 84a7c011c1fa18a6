"""Byte-level work on whole files: where ranges start, samples of sorted
runs, splitters and cuts. Nothing here looks at lines one by one; every
search is a find over the bytes, done in C."""

LF = b"\n"
# Every line of a sorted run ends with these two bytes.
LINE_END = b"\r\n"


def range_starts(read_at, size, count):
    """Offsets where `count` ranges of a file of `size` bytes would start,
    each right after a line feed, so that a line belongs to the range in
    which it starts. `read_at(offset, length)` reads the file. Returns the
    distinct starts, 0 first, followed by `size`; fewer than `count` ranges
    when lines are longer than a range."""
    if size == 0:
        return [0]
    starts = [0]
    for k in range(1, count):
        # A guess that falls on a line's first byte keeps that line.
        at = max(size * k // count - 1, starts[-1])
        found = _next_line_feed(read_at, at, size)
        if found is None:
            break
        start = found + 1
        if start > starts[-1] and start < size:
            starts.append(start)
    starts.append(size)
    return starts


def _next_line_feed(read_at, at, size):
    step = 1 << 16
    while at < size:
        piece = read_at(at, step)
        if not piece:
            return None
        found = piece.find(LF)
        if found >= 0:
            return at + found
        at += len(piece)
    return None


def line_at(run, start):
    """The content of the sorted run's line that starts at `start` (without
    its CR LF), and the offset of the next line."""
    end = run.find(LF, start)
    return run[start:end - 1], end + 1


def samples(run, size, count):
    """Up to `count` lines of a sorted run, picked at evenly spaced bytes."""
    picked = []
    for k in range(count):
        at = size * k // count
        start = run.rfind(LF, 0, at) + 1 if at else 0
        line, _ = line_at(run, start)
        picked.append(line)
    return picked


def splitters(all_samples, parts):
    """At most `parts - 1` distinct keys that cut the samples into parts of
    about equal size. Part j takes the lines from splitter j - 1 (included)
    to splitter j (excluded)."""
    ordered = sorted(all_samples)
    keys = []
    for j in range(1, parts):
        key = ordered[len(ordered) * j // parts] if ordered else b""
        if (not keys or key > keys[-1]) and key != b"":
            keys.append(key)
    return keys


def first_line_not_below(run, size, key):
    """Offset of the first line of a sorted run whose content is not below
    `key` (`size` when there is none), found by bisecting the run's bytes.
    Lines before `low` are below the key and lines from `high` on are not."""
    low, high = 0, size
    while low < high:
        middle = (low + high) // 2
        start = run.rfind(LF, low, middle) + 1 if middle > low else low
        if start < low:
            start = low
        line, following = line_at(run, start)
        if line < key:
            low = following
        else:
            high = start
    return low


def cuts(run, size, keys):
    """Offsets that cut a sorted run at every key: the run's bytes of part j
    lie between entries j and j + 1."""
    return [0] + [first_line_not_below(run, size, key) for key in keys] + [size]


def part_layout(run_cuts):
    """For cuts of every run (each a list of part boundaries), the size of
    every part and the offset where it starts in the output."""
    parts = len(run_cuts[0]) - 1 if run_cuts else 0
    sizes = [sum(cut[j + 1] - cut[j] for cut in run_cuts) for j in range(parts)]
    offsets = [0]
    for size in sizes:
        offsets.append(offsets[-1] + size)
    return sizes, offsets


def balance(sizes):
    """How even the parts came out, as the phase times note it."""
    if not sizes:
        return "no parts"
    mean = sum(sizes) / len(sizes)
    return (f"{len(sizes)} parts, the largest {max(sizes) / mean:.2f} and the smallest "
            f"{min(sizes) / mean:.2f} times their mean size")


def lines_before(read_at, offset):
    """How many lines end before `offset`."""
    count, at = 0, 0
    while at < offset:
        piece = read_at(at, min(offset - at, 16 << 20))
        if not piece:
            break
        count += piece.count(LF)
        at += len(piece)
    return count
