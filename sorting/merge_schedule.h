// Which runs on disk are merged into longer ones before the final merge,
// which can read only so many at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace linesort {

// The merges that leave at most `fanIn` (at least 2) of the runs whose
// lengths are given, in the order they are to be done. Each merge lists the
// runs it reads by number: the given runs first, then the result of each
// merge in turn (the first merge's result is number lengths.size()).
//
// Each merge takes the shortest runs there are, and the first takes just
// enough of them that every later one can read a full `fanIn`: of all the
// ways to get down to `fanIn` runs, this copies the fewest bytes, and no
// more passes over the lines than the fan-in forces.
[[nodiscard]] std::vector<std::vector<std::size_t>> scheduleMerges(
    std::span<const std::uint64_t> lengths, std::size_t fanIn);

}  // namespace linesort
