// Writes a deterministic data set of text lines for the benchmark.
//
//   make_data SHAPE BYTES OUTPUT
//
// The same shape and size always give the same bytes, on every machine:
// the generator has its own random source and no library distributions.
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

bool writeAll(std::FILE* file, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

int usage() {
  std::fputs(
      "usage: make_data SHAPE BYTES OUTPUT\n"
      "  SHAPE: random, log, sorted, reverse, duplicates, urls, crlf, spaced\n"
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

  void (*makeLine)(std::string&, Random&) = nullptr;
  std::string_view lineEnd = "\n";
  bool sortLines = false;
  bool reverse = false;
  if (shape == "random") {
    makeLine = shortLine;
  } else if (shape == "log") {
    makeLine = logLine;
  } else if (shape == "sorted" || shape == "reverse") {
    makeLine = shortLine;
    sortLines = true;
    reverse = shape == "reverse";
  } else if (shape == "duplicates") {
    makeLine = duplicateLine;
  } else if (shape == "urls") {
    makeLine = urlLine;
  } else if (shape == "spaced") {
    makeLine = spacedLine;
  } else if (shape == "crlf") {
    makeLine = shortLine;
    lineEnd = "\r\n";
  } else {
    return usage();
  }

  std::FILE* file = std::fopen(argv[3], "wb");
  if (file == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  Random random(42);
  std::string text;
  bool ok = true;
  if (!sortLines) {
    std::uint64_t written = 0;
    while (ok && written < size) {
      text.clear();
      while (text.size() < (1u << 20) && written + text.size() < size) {
        makeLine(text, random);
        text += lineEnd;
      }
      ok = writeAll(file, text);
      written += text.size();
    }
  } else {
    // All lines in memory, then in byte order (or its reverse).
    std::vector<std::uint64_t> starts;
    while (text.size() + starts.size() * lineEnd.size() < size) {
      starts.push_back(text.size());
      makeLine(text, random);
    }
    starts.push_back(text.size());
    std::vector<std::string_view> lines;
    lines.reserve(starts.size() - 1);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
      lines.emplace_back(text.data() + starts[i], starts[i + 1] - starts[i]);
    std::sort(lines.begin(), lines.end());
    if (reverse)
      std::reverse(lines.begin(), lines.end());
    std::string chunk;
    for (const std::string_view line : lines) {
      chunk += line;
      chunk += lineEnd;
      if (chunk.size() >= (1u << 20)) {
        ok = ok && writeAll(file, chunk);
        chunk.clear();
      }
    }
    ok = ok && writeAll(file, chunk);
  }
  if (std::fclose(file) != 0 || !ok) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
