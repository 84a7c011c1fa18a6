// Writes a deterministic data set of text lines for the benchmark.
//
//   make_data SHAPE BYTES OUTPUT
//
// The same shape and size always give the same bytes, on every machine:
// the generator has its own random source and no library distributions.
// Besides common kinds of text, some shapes are built against the sort's
// shortcuts: long runs that most lines share, lines that leave them where
// a sample does not look, steps of every depth, and the extremes of line
// length and of repetition.
#include <algorithm>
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
};

int usage() {
  std::fputs(
      "usage: make_data SHAPE BYTES OUTPUT\n"
      "  SHAPE: random, log, sorted, reverse, duplicates, urls, crlf, spaced,\n"
      "         organ, prefix, staircase, longest, equal, twovalued, tiny, utf8\n"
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
