// The reader's throughput beside RapidJSON's SAX reader and simdjson's DOM
// parser, on the real store reply and on a 10 MB reply built from its items,
// and the heap a decode needs. Prints MB/s per reader and the ratios.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>

#include "json_reader.h"

// Heap accounting for the memory benchmark: every plain operator new goes
// through here, with its size kept in front of the block.
namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
constexpr size_t header = alignof(std::max_align_t);

void* countedAlloc(size_t size) {
  auto* block = static_cast<char*>(std::malloc(size + header));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  size_t now = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(
                           peak, now, std::memory_order_relaxed)) {
  }
  return block + header;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - header;
  liveBytes.fetch_sub(*reinterpret_cast<size_t*>(block),
                      std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedAlloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedAlloc(size);
}
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& realReply() {
  static const std::string body =
      readFile(TARNWICK_DATA_DIR "/featuredcategories-real.json");
  return body;
}

/// A reply of at least 10 MB whose specials list repeats every item of the
/// real reply's lists (spotlights, specials, coming soon, top sellers, new
/// releases), as the items' own JSON.
const std::string& largeReply() {
  static const std::string body = [] {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(realReply());
    std::vector<std::string> items;
    for (auto [key, value] : root.get_object()) {
      simdjson::dom::array list;
      if (value["items"].get(list) != simdjson::SUCCESS) continue;
      for (simdjson::dom::element item : list) {
        items.push_back(simdjson::to_string(item));
      }
    }
    std::string out = R"({"specials":{"id":"cat_specials","items":[)";
    for (size_t i = 0; out.size() < 10'000'000; ++i) {
      if (i != 0) out += ',';
      out += items[i % items.size()];
    }
    return out + R"(]},"status":1})";
  }();
  return body;
}

const std::string& reply(int which) {
  return which == 0 ? realReply() : largeReply();
}

void ours(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FeaturedCategories out;
    Error err = decodeFeaturedCategories(body, &out);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

/// Takes every event and keeps nothing, like a skipping decoder.
struct NullHandler
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
};

void rapidjsonSAX(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::StringStream in(body.c_str());
    NullHandler handler;
    if (reader.Parse(in, handler).IsError()) state.SkipWithError("rapidjson");
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

void simdjsonDOM(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson");
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

/// The heap one decode holds at its peak, beside the body's size and the
/// heap of the items it keeps.
void decodePeakHeap(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  size_t peak = 0, kept = 0, count = 0;
  for (auto _ : state) {
    size_t before = liveBytes.load();
    peakBytes.store(before);
    {
      FeaturedCategories out;
      Error err = decodeFeaturedCategories(body, &out);
      if (err) state.SkipWithError(err.message().c_str());
      kept = liveBytes.load() - before;
      count = out.Specials.Items.size();
    }
    peak = peakBytes.load() - before;
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["items"] = static_cast<double>(count);
  state.counters["kept_heap_bytes"] = static_cast<double>(kept);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

// Argument 0 is the real reply (51 KB), 1 the 10 MB one.
BENCHMARK(ours)->Name("decode/ours")->Arg(0)->Arg(1);
BENCHMARK(rapidjsonSAX)->Name("decode/rapidjson_sax")->Arg(0)->Arg(1);
BENCHMARK(simdjsonDOM)->Name("decode/simdjson_dom")->Arg(0)->Arg(1);
BENCHMARK(decodePeakHeap)
    ->Name("peak_heap/ours")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1);

/// The console report, plus a table of MB/s and ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A single run, or the median of repetitions.
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end() || (run.run_type == Run::RT_Aggregate &&
                                         run.aggregate_name != "median")) {
        continue;
      }
      std::string name = run.run_name.str();  // "decode/ours/0"
      size_t slash = name.rfind('/');
      mbps_[name.substr(slash + 1)][name.substr(0, slash)] = rate->second / 1e6;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* inputs[] = {"real reply (51 KB)", "10 MB reply"};
    std::printf("\n%-20s %10s %14s %14s %10s %10s\n", "input", "ours MB/s",
                "rapidjson MB/s", "simdjson MB/s", "/rapidjson", "/simdjson");
    for (auto& [arg, rates] : mbps_) {
      double o = rates["decode/ours"], r = rates["decode/rapidjson_sax"],
             s = rates["decode/simdjson_dom"];
      std::printf("%-20s %10.0f %14.0f %14.0f %10.2f %10.2f\n",
                  inputs[std::stoi(arg)], o, r, s, r > 0 ? o / r : 0,
                  s > 0 ? o / s : 0);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
