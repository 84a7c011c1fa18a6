// Writes a deterministic data set of text lines for the benchmark.
//
//   make_data SHAPE BYTES OUTPUT
//
// The same shape and size always give the same bytes, on every machine:
// the generator has its own random source and no library distributions.
// Besides common kinds of text, some shapes are built against the sort's
// shortcuts: long runs that most lines share, lines that leave them where
// a sample does not look, steps of every depth, the extremes of line
// length and of repetition, and input already in order but for one line
// (a binary trie 24 levels deep with segments of 9, 10 or 12 bytes,
// ascending or descending, and 12-digit numbers).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: tiny, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for data sets: the bias of a 64-bit modulus is negligible.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWordChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.,:;!?#%&+=";

void appendRandomText(std::string& out, Random& random, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    out += kWordChars[random.below(kWordChars.size())];
}

void appendNumber(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llu", width, static_cast<unsigned long long>(value));
  out += digits;
}

// Random short lines of 5 to 30 bytes.
void shortLine(std::string& out, Random& random) {
  appendRandomText(out, random, random.between(5, 30));
}

// Log records: a few long component names shared by many lines, then a
// time stamp of one day, so lines agree on their first 40 to 70 bytes.
void logLine(std::string& out, Random& random) {
  static constexpr std::string_view kLevels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
  static constexpr std::string_view kComponents[] = {
      "com.example.billing.invoice.InvoiceRenderer",
      "com.example.billing.invoice.InvoiceRepository",
      "com.example.billing.payment.PaymentGatewayClient",
      "com.example.platform.http.server.RequestDispatcher",
      "com.example.platform.http.server.RequestLogger",
      "com.example.platform.storage.BlockCacheEvictor",
      "com.example.search.index.SegmentMerger",
      "com.example.search.query.QueryPlanner",
  };
  static constexpr std::string_view kMessages[] = {
      "request completed", "cache miss for key",  "retrying after timeout",
      "merged segments",   "slow query detected", "connection reset by peer",
  };
  out += kLevels[random.below(4) == 0 ? random.below(4) : 0];
  out += " [";
  out += kComponents[random.below(std::size(kComponents))];
  out += "] 2026-12-22T";
  const std::uint64_t micros = random.below(86400ull * 1000000ull);
  appendNumber(out, micros / 3600000000ull, 2);
  out += ':';
  appendNumber(out, micros / 60000000ull % 60, 2);
  out += ':';
  appendNumber(out, micros / 1000000ull % 60, 2);
  out += '.';
  appendNumber(out, micros % 1000000ull, 6);
  out += "Z ";
  out += kMessages[random.below(std::size(kMessages))];
  out += " id=";
  appendNumber(out, random.below(100000000), 8);
  out += " took=";
  appendNumber(out, random.below(5000), 1);
  out += "ms";
}

// URL-like keys: a shared scheme, hosts and paths from small pools.
void urlLine(std::string& out, Random& random) {
  static constexpr std::string_view kHosts[] = {
      "www.example.com", "static.example.com",    "api.example.org",    "shop.example.net",
      "docs.example.io", "cdn.example-media.com", "news.example.co.uk", "m.example.com",
  };
  static constexpr std::string_view kSegments[] = {
      "products", "category", "images", "v1", "v2", "users", "search", "articles", "2026", "assets",
  };
  out += random.below(8) == 0 ? "http://" : "https://";
  out += kHosts[random.below(std::size(kHosts))];
  const std::size_t depth = random.between(1, 4);
  for (std::size_t i = 0; i < depth; ++i) {
    out += '/';
    out += kSegments[random.below(std::size(kSegments))];
  }
  out += '/';
  appendRandomText(out, random, random.between(3, 12));
  if (random.below(2) == 0) {
    out += "?id=";
    appendNumber(out, random.below(1000000), 1);
  }
}

// Heavy duplicates: every line is one of 1,000 short lines.
void duplicateLine(std::string& out, Random& random) {
  static const std::vector<std::string> pool = [] {
    Random poolRandom(7);
    std::vector<std::string> lines(1000);
    for (std::string& line : lines)
      shortLine(line, poolRandom);
    return lines;
  }();
  out += pool[random.below(pool.size())];
}

// Mostly ASCII lines for trimming: every fourth has blanks or tabs at its
// ends, every sixteenth a no-break or ideographic space.
void spacedLine(std::string& out, Random& random) {
  static constexpr std::string_view kAsciiBlanks[] = {" ", "  ", "\t", " \t "};
  static constexpr std::string_view kWideBlanks[] = {"\xC2\xA0", "\xE3\x80\x80"};
  const std::size_t kind = random.below(16);
  if (kind < 4)
    out += kAsciiBlanks[kind];
  else if (kind == 4)
    out += kWideBlanks[random.below(2)];
  shortLine(out, random);
  if (kind < 4)
    out += kAsciiBlanks[random.below(4)];
}

// Lines of the longest length allowed, or nearly: few lines, many bytes.
void longestLine(std::string& out, Random& random) {
  appendRandomText(out, random, random.between(65000, 65535));
}

// Every line the same.
void equalLine(std::string& out, Random&) {
  out += "the same line, again and again, every time";
}

// One of two lines that agree on their first 48 bytes.
void twoValuedLine(std::string& out, Random& random) {
  out += "status of the nightly build on the main branch: ";
  out += random.below(2) == 0 ? "passed" : "failed";
}

// Lines of 0 to 3 bytes: almost nothing but line ends and duplicates.
void tinyLine(std::string& out, Random& random) {
  appendRandomText(out, random, random.below(4));
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Text in scripts of two- and three-byte characters (Han, kana, Cyrillic,
// Greek) with Unicode spaces at both ends, so that trimming meets a byte
// of 0x80 or above at nearly every end it looks at.
void utf8Line(std::string& out, Random& random) {
  static constexpr std::string_view kSpaces[] = {
      "\xE3\x80\x80",  // U+3000 ideographic space
      "\xC2\xA0",      // U+00A0 no-break space
      "\xE2\x80\x82",  // U+2002 en space
      "\xE2\x80\x89",  // U+2009 thin space
      "\xE2\x80\xAF",  // U+202F narrow no-break space
      " ",
      "\t",
  };
  struct Script {
    std::uint32_t first;
    std::uint32_t count;
  };
  static constexpr Script kScripts[] = {
      {0x4E00, 0x5200}, {0x3041, 0x56}, {0x0410, 0x40}, {0x0391, 0x39}};
  const auto spaces = [&] {
    for (std::size_t n = random.below(4); n > 0; --n)
      out += kSpaces[random.below(std::size(kSpaces))];
  };
  spaces();
  const Script& script = kScripts[random.below(std::size(kScripts))];
  const std::size_t words = random.between(1, 4);
  for (std::size_t word = 0; word < words; ++word) {
    if (word != 0)
      out += random.below(2) == 0 ? " " : "\xE3\x80\x80";
    for (std::size_t n = random.between(1, 6); n > 0; --n)
      appendUtf8(out, script.first + static_cast<std::uint32_t>(random.below(script.count)));
  }
  spaces();
}

using Lines = std::vector<std::string>;

// Short random lines, as many as fill `size` with their line ends.
Lines shortLines(Random& random, std::uint64_t size) {
  Lines lines;
  for (std::uint64_t total = 0; total < size;) {
    lines.emplace_back();
    shortLine(lines.back(), random);
    total += lines.back().size() + 1;
  }
  return lines;
}

void shuffle(Lines& lines, Random& random) {
  for (std::size_t i = lines.size(); i > 1; --i)
    std::swap(lines[i - 1], lines[random.below(i)]);
}

// Short random lines in byte order, or in reverse.
Lines sortedLines(Random& random, std::uint64_t size, bool reverse) {
  Lines lines = shortLines(random, size);
  std::sort(lines.begin(), lines.end());
  if (reverse)
    std::reverse(lines.begin(), lines.end());
  return lines;
}

// Organ pipe: the sorted lines at even ranks rising, then the odd ones
// falling.
Lines organPipeLines(Random& random, std::uint64_t size) {
  Lines sorted = shortLines(random, size);
  std::sort(sorted.begin(), sorted.end());
  Lines lines;
  lines.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); i += 2)
    lines.push_back(std::move(sorted[i]));
  for (std::size_t i = sorted.size() - sorted.size() % 2; i >= 2; i -= 2)
    lines.push_back(std::move(sorted[i - 1]));
  return lines;
}

// A long run that 16,500 lines share whatever the size (it grows with the
// size), each then going on with 10 to 70 random bytes; and lines that
// leave the run early, one at every eighth byte of it, by one byte above
// or below the run's. A sort that guesses the shared run from a sample of
// every (lines / 64)-th line never meets them: they sit off every position
// such a sample takes while they are in the group, also as the group loses
// them one by one, and the first and the last lines stay in the run.
Lines sharedPrefixLines(Random& random, std::uint64_t size) {
  constexpr std::size_t kLines = 16500;
  constexpr std::size_t kTail = 41;  // the mean tail and the line feed
  const std::size_t runLength =
      std::max<std::size_t>(16, static_cast<std::size_t>(size / kLines) - kTail);
  std::string run;
  appendRandomText(run, random, runLength);
  Lines lines(kLines);
  for (std::string& line : lines) {
    line = run;
    appendRandomText(line, random, random.between(10, 70));
  }

  const std::size_t leavers = std::min((runLength - 1) / 8, kLines / 2);
  std::vector<bool> sampled(kLines, false);
  for (std::size_t step = (kLines - leavers) / 64; step <= kLines / 64; ++step) {
    for (std::size_t i = 0; i < kLines; i += step)
      sampled[i] = true;
  }
  std::vector<std::size_t> places;
  for (std::size_t i = 1; i + leavers + 64 < kLines; ++i) {
    if (!sampled[i])
      places.push_back(i);
  }
  for (std::size_t i = 0; i < leavers; ++i)
    std::swap(places[i], places[i + random.below(places.size() - i)]);
  places.resize(leavers);
  std::sort(places.begin(), places.end());
  // The line that leaves first is the last of them in the file, so the
  // lines that a sort removes from the group never shift the others.
  for (std::size_t i = 0; i < leavers; ++i) {
    std::string& line = lines[places[i]];
    const std::size_t at = 8 * (leavers - i);
    char other = line[at];
    while (other == line[at])
      other = kWordChars[random.below(kWordChars.size())];
    line[at] = other;
  }
  return lines;
}

// The shuffled staircase: "a" repeated k times and a "b", for k = 1 to n,
// in random order; n is the largest that fits the size.
Lines staircaseLines(Random& random, std::uint64_t size) {
  std::size_t steps = 0;
  for (std::uint64_t total = 0; total + steps + 3 <= size;)
    total += ++steps + 2;
  Lines lines(steps);
  for (std::size_t k = 1; k <= steps; ++k)
    lines[k - 1] = std::string(k, 'a') + "b";
  shuffle(lines, random);
  return lines;
}

// Input already in order but for one line: the last line swapped with
// the last line that differs from it, so that a check of the whole range
// for order fails only at its very end.
void putLastOutOfPlace(Lines& lines) {
  if (lines.empty())
    return;
  for (std::size_t i = lines.size() - 1; i-- > 0;) {
    if (lines[i] != lines.back()) {
      std::swap(lines[i], lines.back());
      return;
    }
  }
}

// A binary trie 24 levels deep: every line 24 segments, each `segment - 1`
// bytes `q` and one byte `a` or `b` drawn at random, so that the lines
// share a long prefix level after level and branch once a segment. In
// byte order, or descending, then one line out of place.
Lines trieLines(Random& random, std::uint64_t size, std::size_t segment, bool descending) {
  constexpr std::size_t kLevels = 24;
  const std::size_t count = std::max<std::uint64_t>(size / (kLevels * segment + 1), 1);
  std::vector<std::uint32_t> paths(count);
  for (std::uint32_t& path : paths)
    path = static_cast<std::uint32_t>(random.below(std::size_t{1} << kLevels));
  std::sort(paths.begin(), paths.end());
  if (descending)
    std::reverse(paths.begin(), paths.end());
  Lines lines(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string& line = lines[i];
    for (std::size_t level = 0; level < kLevels; ++level) {
      line.append(segment - 1, 'q');
      line += (paths[i] >> (kLevels - 1 - level) & 1) != 0 ? 'b' : 'a';
    }
  }
  putLastOutOfPlace(lines);
  return lines;
}

// Random 12-digit numbers in order, then one line out of place.
Lines numberLines(Random& random, std::uint64_t size) {
  const std::size_t count = std::max<std::uint64_t>(size / 13, 1);
  std::vector<std::uint64_t> numbers(count);
  for (std::uint64_t& number : numbers)
    number = random.below(1000000000000ull);
  std::sort(numbers.begin(), numbers.end());
  Lines lines(count);
  for (std::size_t i = 0; i < count; ++i)
    appendNumber(lines[i], numbers[i], 12);
  putLastOutOfPlace(lines);
  return lines;
}

// White space of every kind, 20 to 60 units at each end of a short line.
void blankEndsLine(std::string& out, Random& random) {
  static constexpr std::string_view kBlanks[] = {
      "\t",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  const auto blanks = [&] {
    for (std::size_t n = random.between(20, 60); n > 0; --n)
      out += kBlanks[random.below(std::size(kBlanks))];
  };
  blanks();
  shortLine(out, random);
  blanks();
}

// Every line a cut of one long random run and four random bytes; the cuts'
// lengths uniform in 0 to 2,000, or exponential with a mean of 1,500, or,
// for prefixes, uniform and with nothing after: lines leave the run they
// share at places spread all along it.
struct Cuts {
  bool exponential;
  std::size_t tail;
};

Lines cutLines(Random& random, std::uint64_t size, Cuts cuts) {
  constexpr std::size_t kLongestCut = 60000;
  std::string run;
  appendRandomText(run, random, kLongestCut);
  Lines lines;
  for (std::uint64_t total = 0; total < size;) {
    std::size_t length = random.below(2001);
    if (cuts.exponential) {
      const double uniform = static_cast<double>(random.below(1u << 30) + 1) / (1u << 30);
      length = std::min(kLongestCut, static_cast<std::size_t>(-1500.0 * std::log(uniform)));
    }
    lines.push_back(run.substr(0, length));
    appendRandomText(lines.back(), random, cuts.tail);
    total += lines.back().size() + 1;
  }
  return lines;
}

// 5,000 runs; every line a cut of 200 to 2,000 bytes of one of them and 8
// to 24 random bytes.
Lines groupedCutLines(Random& random, std::uint64_t size) {
  std::vector<std::string> runs(5000);
  for (std::string& run : runs)
    appendRandomText(run, random, 2000);
  Lines lines;
  for (std::uint64_t total = 0; total < size;) {
    lines.push_back(runs[random.below(runs.size())].substr(0, random.between(200, 2000)));
    appendRandomText(lines.back(), random, random.between(8, 24));
    total += lines.back().size() + 1;
  }
  return lines;
}

// Distinct lines of 7 bytes, the rank-th smallest of `count` for each rank:
// base-64 numbers in a byte-ordered alphabet, spread at random.
std::string rankedLine(Random& random, std::uint64_t rank, std::uint64_t count) {
  static constexpr std::string_view kDigits =
      "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::uint64_t spacing = (std::uint64_t{1} << 42) / count;
  std::uint64_t value = rank * spacing + random.below(spacing);
  std::string line(7, ' ');
  for (std::size_t i = 7; i > 0; --i, value >>= 6)
    line[i - 1] = kDigits[value & 63];
  return line;
}

// Lines of 7 bytes in an order that an adversary builds against a
// quicksort whose pivots are medians of keys at fixed places (three, or
// nine for 128 keys and more, spread evenly), with a budget of twice the
// bits of the range's size in partitions, then a heapsort. It answers the
// comparisons as they come, giving a line its value only when it must
// (the gas and solid scheme): the pivot is always among the smallest lines
// yet, so every partition splits off a few of them, and the budget runs
// out with nearly every line left for the fallback. The lines no
// comparison fixed get the rest of the values at random. With `shuffled`,
// the same lines in random order instead.
Lines adversaryLines(Random& random, std::uint64_t size, bool shuffled) {
  const std::size_t count = static_cast<std::size_t>(size / 8);
  constexpr std::uint32_t kGas = ~std::uint32_t{0};
  std::vector<std::uint32_t> value(count, kGas);  // by line, which is its place in the input
  std::vector<std::uint32_t> order(count);        // the lines as the sort moves them
  for (std::size_t i = 0; i < count; ++i)
    order[i] = static_cast<std::uint32_t>(i);
  std::uint32_t solid = 0;
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (value[a] == kGas && value[b] == kGas)
      value[a] = solid++;
    return value[a] < value[b];
  };
  const auto minOf = [&](std::uint32_t a, std::uint32_t b) { return less(b, a) ? b : a; };
  const auto maxOf = [&](std::uint32_t a, std::uint32_t b) { return less(a, b) ? b : a; };
  const auto median = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return maxOf(minOf(a, b), minOf(maxOf(a, b), c));
  };
  // The check for sorted input: it stops at the first pair that fits
  // neither way.
  bool ascending = true;
  bool descending = true;
  for (std::size_t next = 1; next < count && (ascending || descending); ++next) {
    ascending = ascending && !less(order[next], order[next - 1]);
    descending = descending && !less(order[next - 1], order[next]);
  }
  // The partitions of the range that the sort keeps at each step: the
  // smaller sides hold only lines with values, which nothing asks again.
  std::size_t begin = 0;
  const std::size_t end = count;
  const auto partition = [&](auto goesLeft) {
    std::size_t boundary = begin;
    for (std::size_t next = begin; next != end; ++next) {
      const std::uint32_t line = order[next];
      const bool left = goesLeft(line);
      order[next] = order[boundary];
      order[boundary] = line;
      boundary += left;
    }
    return boundary;
  };
  for (int budget = 2 * std::bit_width(count); budget > 0 && end - begin > 32; --budget) {
    const std::size_t range = end - begin;
    std::uint32_t pivot;
    if (range < 128) {
      pivot =
          median(order[begin + range / 4], order[begin + range / 2], order[begin + 3 * range / 4]);
    } else {
      const auto at = [&](std::size_t ninth) {
        return order[begin + (2 * ninth + 1) * range / 18];
      };
      pivot = median(median(at(0), at(3), at(6)), median(at(1), at(4), at(7)),
                     median(at(2), at(5), at(8)));
    }
    if (value[pivot] == kGas)
      value[pivot] = solid++;
    const std::uint32_t pivotValue = value[pivot];
    const std::size_t lessEnd =
        partition([&](std::uint32_t line) { return value[line] < pivotValue; });
    if (lessEnd != begin) {
      begin = lessEnd;  // the side below is the smaller one
      continue;
    }
    begin = partition([&](std::uint32_t line) { return value[line] == pivotValue; });
  }
  std::vector<std::uint32_t> rest(count - solid);
  for (std::size_t i = 0; i < rest.size(); ++i)
    rest[i] = static_cast<std::uint32_t>(solid + i);
  for (std::size_t i = rest.size(); i > 1; --i)
    std::swap(rest[i - 1], rest[random.below(i)]);
  for (std::uint32_t& line : value) {
    if (line == kGas) {
      line = rest.back();
      rest.pop_back();
    }
  }
  std::vector<std::string> byRank(count);
  for (std::size_t rank = 0; rank < count; ++rank)
    byRank[rank] = rankedLine(random, rank, count);
  Lines lines(count);
  for (std::size_t line = 0; line < count; ++line)
    lines[line] = std::move(byRank[value[line]]);
  if (shuffled)
    shuffle(lines, random);
  return lines;
}

bool writeAll(std::FILE* file, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool writeLines(std::FILE* file, const Lines& lines) {
  std::string chunk;
  for (const std::string& line : lines) {
    chunk += line;
    chunk += '\n';
    if (chunk.size() >= (1u << 20)) {
      if (!writeAll(file, chunk))
        return false;
      chunk.clear();
    }
  }
  return writeAll(file, chunk);
}

// Lines made one at a time, until the file reaches the size.
bool writeStreamed(std::FILE* file, void (*makeLine)(std::string&, Random&),
                   std::string_view lineEnd, Random& random, std::uint64_t size) {
  std::string text;
  for (std::uint64_t written = 0; written < size; written += text.size()) {
    text.clear();
    while (text.size() < (1u << 20) && written + text.size() < size) {
      makeLine(text, random);
      text += lineEnd;
    }
    if (!writeAll(file, text))
      return false;
  }
  return true;
}

struct StreamedShape {
  std::string_view name;
  void (*makeLine)(std::string&, Random&);
  std::string_view lineEnd;
};

constexpr StreamedShape kStreamedShapes[] = {
    {"random", shortLine, "\n"},
    {"log", logLine, "\n"},
    {"duplicates", duplicateLine, "\n"},
    {"urls", urlLine, "\n"},
    {"spaced", spacedLine, "\n"},
    {"crlf", shortLine, "\r\n"},
    {"longest", longestLine, "\n"},
    {"equal", equalLine, "\n"},
    {"twovalued", twoValuedLine, "\n"},
    {"tiny", tinyLine, "\n"},
    {"utf8", utf8Line, "\n"},
    {"blanks", blankEndsLine, "\n"},
};

int usage() {
  std::fputs(
      "usage: make_data SHAPE BYTES OUTPUT\n"
      "  SHAPE: random, log, sorted, reverse, duplicates, urls, crlf, spaced,\n"
      "         organ, prefix, staircase, longest, equal, twovalued, tiny, utf8,\n"
      "         blanks, cuts, cutsexp, prefixes, groups, adversary, shuffled,\n"
      "         trie9, trie10, trie12, trie9desc, numbers12\n"
      "  BYTES: the approximate size, e.g. 1000000 (suffixes k, M, G: powers of 1000)\n",
      stderr);
  return 2;
}

std::uint64_t parseSize(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  double scale = 1;
  if (*end == 'k')
    scale = 1e3;
  else if (*end == 'M')
    scale = 1e6;
  else if (*end == 'G')
    scale = 1e9;
  else if (*end != '\0')
    return 0;
  return static_cast<std::uint64_t>(value * scale);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return usage();
  const std::string_view shape = argv[1];
  const std::uint64_t size = parseSize(argv[2]);
  if (size == 0)
    return usage();

  const StreamedShape* streamed = nullptr;
  for (const StreamedShape& candidate : kStreamedShapes) {
    if (candidate.name == shape)
      streamed = &candidate;
  }
  Lines (*makeLines)(Random&, std::uint64_t) = nullptr;
  if (shape == "sorted")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return sortedLines(random, bytes, false);
    };
  else if (shape == "reverse")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return sortedLines(random, bytes, true);
    };
  else if (shape == "organ")
    makeLines = organPipeLines;
  else if (shape == "prefix")
    makeLines = sharedPrefixLines;
  else if (shape == "staircase")
    makeLines = staircaseLines;
  else if (shape == "cuts")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return cutLines(random, bytes, {false, 4});
    };
  else if (shape == "cutsexp")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return cutLines(random, bytes, {true, 4});
    };
  else if (shape == "prefixes")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return cutLines(random, bytes, {false, 0});
    };
  else if (shape == "groups")
    makeLines = groupedCutLines;
  else if (shape == "trie9")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return trieLines(random, bytes, 9, false);
    };
  else if (shape == "trie10")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return trieLines(random, bytes, 10, false);
    };
  else if (shape == "trie12")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return trieLines(random, bytes, 12, false);
    };
  else if (shape == "trie9desc")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return trieLines(random, bytes, 9, true);
    };
  else if (shape == "numbers12")
    makeLines = numberLines;
  else if (shape == "adversary")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return adversaryLines(random, bytes, false);
    };
  else if (shape == "shuffled")
    makeLines = [](Random& random, std::uint64_t bytes) {
      return adversaryLines(random, bytes, true);
    };
  if (streamed == nullptr && makeLines == nullptr)
    return usage();

  std::FILE* file = std::fopen(argv[3], "wb");
  if (file == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  Random random(42);
  const bool ok = streamed != nullptr
                      ? writeStreamed(file, streamed->makeLine, streamed->lineEnd, random, size)
                      : writeLines(file, makeLines(random, size));
  if (std::fclose(file) != 0 || !ok) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
