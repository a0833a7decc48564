// encodeJSONString and the whole gateway message: the work of one send.
#include <benchmark/benchmark.h>

#include <string>

#include "gateway.h"
#include "json_writer.h"

namespace {

// Text of `size` bytes made by repeating `unit`.
std::string repeat(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

void escape(benchmark::State& state, std::string_view unit) {
  std::string text = repeat(unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeJSONString(text));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Plain ASCII: the common case, every byte copied.
void BM_EscapeASCII(benchmark::State& state) {
  escape(state, "Portal 2 Deluxe Edition ");
}
// Multi-byte characters: each sequence is validated before it is copied.
void BM_EscapeUTF8(benchmark::State& state) {
  escape(state, "\U0001F3AE \u2192 caf\u00e9 ");
}
// Every byte escaped: the longest output per input byte.
void BM_EscapeWorstCase(benchmark::State& state) {
  escape(state, "<>&\x01\xff");
}

BENCHMARK(BM_EscapeASCII)->Range(64, 64 << 10);
BENCHMARK(BM_EscapeUTF8)->Range(64, 64 << 10);
BENCHMARK(BM_EscapeWorstCase)->Range(64, 64 << 10);

// One announcement-sized gateway message.
void BM_GatewayMessage(benchmark::State& state) {
  std::string content =
      "\U0001F3AE **FREE ON STEAM** \U0001F3AE\n**Some Game: Deluxe & More**\n"
      "~~$19.99~~ \u2192 **FREE**\nhttps://store.steampowered.com/app/1234567";
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeGatewayMessage("1234567890", content));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_GatewayMessage);

}  // namespace

BENCHMARK_MAIN();
