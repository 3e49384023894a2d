// Micro-benchmarks: ValidUTF8String and its check alone against a memcpy of the same buffer, the
// loader on long and short lines, and the heap tracer's allocate-and-release pair against the C
// allocator's.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/testing/utf8.h"
#include "platform/testing/vector.h"
#include "platform/utf8.h"

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

namespace {

constexpr std::size_t kTextSize = std::size_t{64} << 20;

enum Kind { kAscii, kMixed, kBadAtEnd, kControls };

std::string MakeText(Kind kind) {
  static const std::string kMixedPieces[] = {"word ", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80"};
  std::mt19937 random(1);
  std::string text;
  text.reserve(kTextSize + 8);
  while (text.size() < kTextSize) {
    switch (kind) {
      case kAscii:
        text += "The quick brown fox jumps over the lazy dog. ";
        break;
      case kMixed:
      case kBadAtEnd:
        text += kMixedPieces[random() % 4];
        break;
      case kControls:
        text += (random() % 4 == 0) ? "\t" : "ab";
        break;
    }
  }
  // Cut at the start of a sequence, so that the mixed text stays valid.
  std::size_t size = kTextSize;
  while ((static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  if (kind == kBadAtEnd) text[size - 100] = '\xFF';
  return text;
}

const platform::Text& Text(Kind kind) {
  static platform::Text texts[4];
  if (texts[kind].empty()) texts[kind] = MakeText(kind);
  return texts[kind];
}

// Runs `routine` on a text with a vector unit. Argument 0: the text; argument 1: the unit
// (0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512).
void RunOnTextWithUnit(benchmark::State& state, auto routine) {
  const platform::Text& text = Text(static_cast<Kind>(state.range(0)));
  if (!platform::UseTextScanUnit(static_cast<platform::VectorUnit>(state.range(1))))
    return state.SkipWithError("not on this CPU");
  for (auto _ : state) benchmark::DoNotOptimize(routine(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  platform::UseWidestTextScanUnit();
}

void BM_ValidUTF8String(benchmark::State& state) {
  RunOnTextWithUnit(state, platform::ValidUTF8String);
}
BENCHMARK(BM_ValidUTF8String)
    ->ArgNames({"text", "unit"})
    ->ArgsProduct({{kAscii, kMixed, kBadAtEnd, kControls}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// The check alone, without the copy the routine must return: how far the text is clean.
void BM_CleanUtf8Prefix(benchmark::State& state) {
  RunOnTextWithUnit(state, platform::CleanUtf8Prefix);
}
BENCHMARK(BM_CleanUtf8Prefix)
    ->ArgNames({"text", "unit"})
    ->ArgsProduct({{kAscii, kMixed}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// The yardstick: the same number of bytes copied into a buffer that is already mapped.
void BM_Memcpy(benchmark::State& state) {
  const platform::Text& text = Text(kAscii);
  std::string target(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// A copy into a fresh string, which the routine spares a clean text.
void BM_StringCopy(benchmark::State& state) {
  const std::string_view text = Text(kAscii);
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StringCopy)->Unit(benchmark::kMillisecond);

std::string WriteFile(const std::string& name, const std::string& content) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("vantrel-bench-" + std::to_string(getpid()) + "-" + name))
                         .string();
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The CPU's count of instructions retired by this process, where the system lets it be read
// (perf_event_open); a virtual machine often does not, and then the rows leave it out.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool Works() const { return fd_ >= 0; }
  std::uint64_t Read() const {
    std::uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

 private:
  int fd_ = -1;
};

// Text of `line_length`-byte lines (their ends included), ended by LF or CR LF, of about
// kTextSize bytes: as a file for the loader, or joined by CR LF as the loader returns it.
std::string ShortLines(std::size_t line_length, const char* end) {
  std::string line(line_length - std::strlen(end), 'x');
  for (std::size_t i = 0; i < line.size(); i += 6) line[i] = ' ';
  line += end;
  std::string text;
  text.reserve(kTextSize + line.size());
  while (text.size() + line.size() <= kTextSize) text += line;
  return text;
}

// Runs `routine` on `lines` lines and reports bytes and lines per second, and instructions per
// line where the counter works.
void RunPerLine(benchmark::State& state, std::size_t bytes, std::size_t lines, auto routine) {
  InstructionCounter counter;
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    std::uint64_t before = counter.Read();
    benchmark::DoNotOptimize(routine());
    instructions += counter.Read() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations() * lines),
                                               benchmark::Counter::kIsRate);
  if (counter.Works() && instructions != 0)
    state.counters["instructions/line"] =
        static_cast<double>(instructions) / static_cast<double>(state.iterations() * lines);
}

// Files of many short lines: the loader's per-line path, and the repair of the joined text
// with its escapes. Arguments: the line length with its end, and 0 for LF, 1 for CR LF.
void BM_LoaderShortLines(benchmark::State& state) {
  const char* end = state.range(1) ? "\r\n" : "\n";
  std::string content = ShortLines(static_cast<std::size_t>(state.range(0)), end);
  std::size_t lines = content.size() / static_cast<std::size_t>(state.range(0));
  std::string path = WriteFile("lines-" + std::to_string(state.range(0)), content);
  RunPerLine(state, content.size(), lines, [&] { return FavLoadFromFile(path, true); });
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoaderShortLines)
    ->ArgNames({"bytes", "crlf"})
    ->ArgsProduct({{25, 80}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_ValidUTF8StringShortLines(benchmark::State& state) {
  const char* end = state.range(1) ? "\r\n" : "\n";
  std::string content = ShortLines(static_cast<std::size_t>(state.range(0)), end);
  std::size_t lines = content.size() / static_cast<std::size_t>(state.range(0));
  std::string path = WriteFile("joined-" + std::to_string(state.range(0)), content);
  const platform::Text text = FavLoadFromFile(path, true);
  std::filesystem::remove(path);
  RunPerLine(state, text.size(), lines, [&] { return platform::ValidUTF8String(text); });
}
BENCHMARK(BM_ValidUTF8StringShortLines)
    ->ArgNames({"bytes", "crlf"})
    ->ArgsProduct({{25, 80}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Argument: 0 one long line; 1, 2, 3 short lines ended by LF, CR LF, CR.
void BM_Loader(benchmark::State& state) {
  static const char* kEnds[] = {"", "\n", "\r\n", "\r"};
  const char* end = kEnds[state.range(0)];
  std::string content;
  if (*end == '\0') {
    content = Text(kMixed);
  } else {
    while (content.size() < kTextSize) content.append("a line of some 25 bytes").append(end);
  }
  std::string path = WriteFile(std::to_string(state.range(0)), content);
  for (auto _ : state) benchmark::DoNotOptimize(FavLoadFromFile(path, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Loader)->ArgName("ends")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Through the replaced operator new and delete: header, guard and an 8-frame trace.
[[gnu::noinline]] void TracedPair() {
  void* block = ::operator new(40);
  benchmark::DoNotOptimize(block);
  ::operator delete(block);
}
void BM_TracedAllocateRelease(benchmark::State& state) {
  for (auto _ : state) TracedPair();
}
BENCHMARK(BM_TracedAllocateRelease);

void BM_CAllocateRelease(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(40);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_CAllocateRelease);

}  // namespace

BENCHMARK_MAIN();
