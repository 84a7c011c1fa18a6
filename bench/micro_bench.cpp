// Micro benchmarks of the run's stages on data made in memory: reading
// into the store, trimming, sorting and writing. The whole-program figures
// come from bench/run.py; these show where the time of one stage goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fake_system.h"
#include "sorting/line_reader.h"
#include "sorting/line_sort.h"
#include "sorting/line_store.h"
#include "sorting/line_writer.h"
#include "sorting/trim.h"

namespace linesort {
namespace {

// Generates lines of a chosen shape from a fixed seed and times the sorting library on them with
// Google Benchmark. makeLines() and makeHostileLines() return plain strings; joined() turns them
// into file content for the reader, fill() loads them into a LineStore for sorting and writing,
// and the trim benchmarks use strings directly. Input is built before the timed loop, so only the
// work inside the loop counts. Reading and writing go through a FakeSystem, while the stores are
// built on the host system.
class Random {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator modulo 2^64 repeat with short periods, and below() takes a
    // remainder that would expose them, so they are dropped. Results stay under 2^47.
    return state_ >> 17;
  }
  std::size_t below(std::size_t bound) { return next() % bound; }

 private:
  std::uint64_t state_ = 42;
};

// The order matters: BM_Sort sends LongRunWithLeavers and whatever follows it to
// makeHostileLines(), the rest to makeLines().
enum Shape : int { RandomShort, SharedPrefix, Sorted, Duplicates, LongRunWithLeavers, Staircase };

std::vector<std::string> makeLines(Shape shape, std::size_t count) {
  Random random;
  std::vector<std::string> lines(count);
  const auto text = [&random](std::size_t length) {
    std::string bytes(length, ' ');
    // Gives '!' to '~', printable ASCII without the space.
    for (char& byte : bytes)
      byte = static_cast<char>('!' + random.below(94));
    return bytes;
  };
  for (std::string& line : lines) {
    switch (shape) {
      case RandomShort:
      case Sorted:
        line = text(5 + random.below(26));
        break;
      case SharedPrefix:
        line = "INFO  [com.example.platform.http.server.RequestDispatcher] 2026-12-22T" +
               text(20 + random.below(40));
        break;
      case Duplicates:
        line = std::to_string(random.below(1000)) + " repeated line";
        break;
      // Lines stay empty here, so a benchmark that calls only makeLines() must not be given these
      // shapes.
      default:  // the shapes of makeHostileLines()
        break;
    }
  }
  if (shape == Sorted)
    std::sort(lines.begin(), lines.end());
  return lines;
}

// Shapes whose size is their own: 16,384 lines that share 6,000 bytes,
// one in 22 leaving the run early at its own place off the sampled lines;
// and the shuffled staircase of 14,142 steps. About 100 MB each.
std::vector<std::string> makeHostileLines(Shape shape) {
  Random random;
  std::vector<std::string> lines;
  if (shape == LongRunWithLeavers) {
    std::string run(6000, ' ');
    for (char& byte : run)
      byte = static_cast<char>('#' + random.below(90));
    lines.assign(16384, run);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      lines[i] += std::to_string(random.next());
      if (i % 256 != 0 && i % 22 == 1)
        lines[i][8 * (i / 22 + 1)] = '!';
    }
  } else {
    for (std::size_t k = 1; k <= 14142; ++k)
      lines.push_back(std::string(k, 'a') + "b");
    for (std::size_t i = lines.size(); i > 1; --i)
      std::swap(lines[i - 1], lines[random.below(i)]);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines)
    bytes += line + "\n";
  return bytes;
}

void fill(LineStore& store, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const char* copy = store.copy(line);
    // The entry must point at the store's copy: callers pass temporary vectors whose strings are
    // gone once fill() returns.
    if (copy == nullptr || !store.append(copy, line.size()))
      std::abort();
  }
}

constexpr std::size_t kLines = 1 << 20;

void BM_ReadIntoStore(benchmark::State& state) {
  const std::string input = joined(makeLines(static_cast<Shape>(state.range(0)), kLines));
  platform::FakeSystem fake;
  fake.addFile("in", input);
  for (auto _ : state) {
    const platform::OpenResult file = fake.openForReading("in");
    // A fresh store for each iteration keeps lines from piling up; its construction and
    // destruction are part of the measured time.
    LineStore store(platform::hostSystem());
    LineReader reader(fake, file.file);
    while (reader.nextLine()) {
      const std::string_view line = reader.currentLine();
      const char* copy = store.copy(line);
      if (copy == nullptr || !store.append(copy, line.size()))
        std::abort();
    }
    benchmark::DoNotOptimize(store.size());
    (void)fake.close(file.file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ReadIntoStore)->Arg(RandomShort)->Arg(SharedPrefix)->Unit(benchmark::kMillisecond);

void BM_Trim(benchmark::State& state) {
  std::vector<std::string> lines = makeLines(RandomShort, kLines);
  // Mostly ASCII: every fourth line has blanks at its ends, every
  // sixteenth a no-break space.
  for (std::size_t i = 0; i < lines.size(); i += 4)
    lines[i] = "  " + lines[i] + "\t ";
  for (std::size_t i = 0; i < lines.size(); i += 16)
    lines[i] = "\xC2\xA0" + lines[i];
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const std::string& line : lines)
      kept += trimWhiteSpace(line).size();
    // The sum is used here so that the compiler cannot drop the trimming calls as dead code.
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond);

void BM_TrimMultiByte(benchmark::State& state) {
  // Han text between ideographic, no-break and thin spaces at both ends:
  // every end meets bytes of 0x80 or above.
  Random random;
  std::vector<std::string> lines(kLines);
  for (std::string& line : lines) {
    line = random.below(2) == 0 ? "\xE3\x80\x80" : "\xC2\xA0 ";
    for (std::size_t n = 4 + random.below(12); n > 0; --n) {
      // The range 0x4E00 to 0x9FFF needs exactly three UTF-8 bytes, so no shorter form is handled:
      // 0x4E00 becomes E4 B8 80.
      const std::uint32_t c = 0x4E00 + static_cast<std::uint32_t>(random.below(0x5200));
      line += static_cast<char>(0xE0 | (c >> 12));
      line += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      line += static_cast<char>(0x80 | (c & 0x3F));
    }
    line += random.below(2) == 0 ? "\xE2\x80\x89\xE3\x80\x80" : "\xC2\xA0";
  }
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const std::string& line : lines)
      kept += trimWhiteSpace(line).size();
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_TrimMultiByte)->Unit(benchmark::kMillisecond);

void BM_Sort(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  LineStore store(platform::hostSystem());
  fill(store, shape >= LongRunWithLeavers ? makeHostileLines(shape) : makeLines(shape, kLines));
  // Keeps the unsorted order, which is copied back with the clock paused; otherwise iterations
  // after the first would sort lines already in order.
  const std::vector<LineEntry> original(store.entries().begin(), store.entries().end());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.begin(), original.end(), store.entries().begin());
    state.ResumeTiming();
    sortLines(store);
  }
  // Counts the lines really stored, since the hostile shapes ignore kLines: Staircase has 14,142.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_Sort)
    ->Arg(RandomShort)
    ->Arg(SharedPrefix)
    ->Arg(Sorted)
    ->Arg(Duplicates)
    ->Arg(LongRunWithLeavers)
    ->Arg(Staircase)
    ->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  LineStore store(platform::hostSystem());
  fill(store, makeLines(RandomShort, kLines));
  sortLines(store);
  platform::FakeSystem fake;
  // Allocated once and lent to each iteration's writer, so its allocation is not timed.
  std::vector<char> buffer(std::size_t{1} << 20);
  for (auto _ : state) {
    const platform::OpenResult file = fake.createForWriting("out");
    LineWriter writer(fake, fake, file.file, "out", LineWriter::OnFailure::LogEachLine, buffer);
    addLines(writer, store);
    benchmark::DoNotOptimize(writer.finish());
    (void)fake.close(file.file);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * store.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace linesort

BENCHMARK_MAIN();
