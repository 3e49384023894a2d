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

#include "platform/text/utf8.h"
#include "platform/text/utf8_testing.h"
#include "platform/textscan/dispatch_testing.h"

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
  if (texts[kind].empty()) texts[kind] = platform::Text(MakeText(kind));
  return texts[kind];
}

// The texts and the vector units by the names the rows carry.
constexpr std::pair<Kind, const char*> kTextNames[] = {
    {kAscii, "ascii"}, {kMixed, "mixed"}, {kBadAtEnd, "bad-at-end"}, {kControls, "controls"}};
constexpr std::pair<platform::VectorUnit, const char*> kUnitNames[] = {
    {platform::VectorUnit::kScalar, "scalar"},
    {platform::VectorUnit::kSse2, "sse2"},
    {platform::VectorUnit::kAvx2, "avx2"},
    {platform::VectorUnit::kAvx512, "avx512"},
    {platform::VectorUnit::kAvx512Vbmi, "avx512vbmi"},
    {platform::VectorUnit::kAvx512Vbmi2, "avx512vbmi2"}};

// Runs `routine` on a text with a vector unit.
void RunOnTextWithUnit(benchmark::State& state, auto routine, Kind kind,
                       platform::VectorUnit unit) {
  const platform::Text& text = Text(kind);
  if (!platform::UseTextScanUnit(unit)) return state.SkipWithError("not on this CPU");
  for (auto _ : state) benchmark::DoNotOptimize(routine(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  platform::UseWidestTextScanUnit();
}

// Rows "ROUTINE/TEXT/UNIT" for each of the texts, such as ValidUTF8String/ascii/avx2.
void RegisterPerTextAndUnit(const std::string& routine_name, auto routine, std::size_t texts) {
  for (std::size_t t = 0; t < texts; ++t) {
    for (const auto& unit_and_name : kUnitNames) {
      Kind kind = kTextNames[t].first;
      platform::VectorUnit unit = unit_and_name.first;
      std::string name = routine_name + "/" + kTextNames[t].second + "/" + unit_and_name.second;
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        RunOnTextWithUnit(state, routine, kind, unit);
      })->Unit(benchmark::kMillisecond);
    }
  }
}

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

// A copy into a fresh string, which the routine spares a clean text.
void BM_StringCopy(benchmark::State& state) {
  const std::string_view text = Text(kAscii);
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Texts the routine must change, of 4 MiB, which stay in the caches: its speed there beside
// the machine's limits on the same number of bytes, a copy (memcpy) and a pass that only reads
// (memchr for a byte the text lacks).
constexpr std::size_t kInMemorySize = std::size_t{4} << 20;

std::string ChangedText(const std::string& shape) {
  std::mt19937 random(3);
  std::string text;
  text.reserve(kInMemorySize + 64);
  if (shape == "crlf-every-25") {
    while (text.size() < kInMemorySize) text += "a line of some 25 bytes\r\n";
  } else if (shape == "a-crlf") {
    while (text.size() < kInMemorySize) text += "a\r\n";
  } else {  // "bad-1-percent": mixed UTF-8 with one byte in a hundred made bad
    static const std::string kPieces[] = {"word ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    while (text.size() < kInMemorySize) text += kPieces[random() % 4];
    for (std::size_t i = random() % 100; i < text.size(); i += 50 + random() % 100)
      text[i] = '\xFF';
  }
  text.resize(kInMemorySize);
  return text;
}

constexpr const char* kChangedShapes[] = {"crlf-every-25", "bad-1-percent", "a-crlf"};

void RegisterInMemoryRows() {
  for (const char* shape : kChangedShapes) {
    for (const auto& unit_and_name : kUnitNames) {
      platform::VectorUnit unit = unit_and_name.first;  // a structured binding cannot be captured
      std::string name =
          std::string("InMemory/ValidUTF8String/") + shape + "/" + unit_and_name.second;
      benchmark::RegisterBenchmark(name.c_str(), [shape, unit](benchmark::State& state) {
        const platform::Text text(ChangedText(shape));
        if (!platform::UseTextScanUnit(unit)) return state.SkipWithError("not on this CPU");
        for (auto _ : state) benchmark::DoNotOptimize(platform::ValidUTF8String(text));
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
        platform::UseWidestTextScanUnit();
      });
    }
  }
  benchmark::RegisterBenchmark("InMemory/memcpy", [](benchmark::State& state) {
    const std::string text = ChangedText("crlf-every-25");
    std::string target(text.size(), '\0');
    for (auto _ : state) {
      std::memcpy(target.data(), text.data(), text.size());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark("InMemory/read-only-pass", [](benchmark::State& state) {
    const std::string text = ChangedText("crlf-every-25");
    for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
}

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
// with its escapes, for lines of `length` bytes with their end.
void BM_LoaderShortLines(benchmark::State& state, std::size_t length, const char* end) {
  std::string content = ShortLines(length, end);
  std::size_t lines = content.size() / length;
  std::string path = WriteFile("lines-" + std::to_string(length), content);
  RunPerLine(state, content.size(), lines,
             [&] { return FavLoadFromFile(platform::Text(path), true); });
  std::filesystem::remove(path);
}

void BM_ValidUTF8StringShortLines(benchmark::State& state, std::size_t length, const char* end) {
  std::string content = ShortLines(length, end);
  std::size_t lines = content.size() / length;
  std::string path = WriteFile("joined-" + std::to_string(length), content);
  const platform::Text text = FavLoadFromFile(platform::Text(path), true);
  std::filesystem::remove(path);
  RunPerLine(state, text.size(), lines, [&] { return platform::ValidUTF8String(text); });
}

// The loader on one long line (`end` empty) or on short lines ended by `end`.
void BM_Loader(benchmark::State& state, const char* end_name, const char* end) {
  std::string content;
  if (*end == '\0') {
    content = Text(kMixed);
  } else {
    while (content.size() < kTextSize) content.append("a line of some 25 bytes").append(end);
  }
  std::string path = WriteFile(std::string("loader-") + end_name, content);
  for (auto _ : state) benchmark::DoNotOptimize(FavLoadFromFile(platform::Text(path), true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  std::filesystem::remove(path);
}

constexpr std::pair<const char*, const char*> kLineEnds[] = {
    {"lf", "\n"}, {"crlf", "\r\n"}, {"cr", "\r"}};

void RegisterLoaderRows() {
  benchmark::RegisterBenchmark("Loader/one-line", BM_Loader, "one-line", "")
      ->Unit(benchmark::kMillisecond);
  for (auto [end_name, end] : kLineEnds) {
    std::string name = std::string("Loader/25-byte-lines/") + end_name;
    benchmark::RegisterBenchmark(name.c_str(), BM_Loader, end_name, end)
        ->Unit(benchmark::kMillisecond);
  }
  for (std::size_t length : {25, 80}) {
    for (auto [end_name, end] : {kLineEnds[0], kLineEnds[1]}) {  // LF and CR LF lines
      std::string lines = "/" + std::to_string(length) + "-byte-lines/" + end_name;
      benchmark::RegisterBenchmark(("LoaderShortLines" + lines).c_str(), BM_LoaderShortLines,
                                   length, end)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("ValidUTF8StringShortLines" + lines).c_str(),
                                   BM_ValidUTF8StringShortLines, length, end)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// Through the replaced operator new and delete: header, guard and an 8-frame trace.
[[gnu::noinline]] void TracedPair() {
  void* block = ::operator new(40);
  benchmark::DoNotOptimize(block);
  ::operator delete(block);
}
void BM_TracedAllocateRelease(benchmark::State& state) {
  for (auto _ : state) TracedPair();
}

void BM_CAllocateRelease(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(40);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterPerTextAndUnit("ValidUTF8String", platform::ValidUTF8String, 4);
  // The check alone, without the copy the routine must return: how far the text is clean.
  RegisterPerTextAndUnit("CleanUtf8Prefix", platform::CleanUtf8Prefix, 2);
  benchmark::RegisterBenchmark("memcpy/ascii", BM_Memcpy)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StringCopy/ascii", BM_StringCopy)->Unit(benchmark::kMillisecond);
  RegisterLoaderRows();
  RegisterInMemoryRows();
  benchmark::RegisterBenchmark("TracedAllocateRelease/40-bytes", BM_TracedAllocateRelease);
  benchmark::RegisterBenchmark("CAllocateRelease/40-bytes", BM_CAllocateRelease);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
