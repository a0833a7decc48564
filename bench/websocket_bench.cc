// Frame encoding, the message reader's throughput, and the memory the
// connection uses while it drains a very large message from a real socket,
// directly and through an HTTPS proxy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "local_server.h"
#include "raw_ws_server.h"
#include "websocket.h"

namespace {

void BM_EncodeFrame(benchmark::State& state) {
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encodeFrame(opcode::text, true, payload, {1, 2, 3, 4}));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// An announcement, one full frame.
BENCHMARK(BM_EncodeFrame)->Arg(300)->Arg(4096);

void BM_DecodeFrameHeader(benchmark::State& state) {
  std::string frame =
      encodeFrame(opcode::text, true, std::string(4096, 'p'), {1, 2, 3, 4});
  FrameHeader h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decodeFrameHeader(frame, &h));
  }
}
BENCHMARK(BM_DecodeFrameHeader);

// Reads messages of `range(0)` bytes from memory and discards them.
void BM_ReadAndDiscard(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::string frame(size, 'm');
  std::string header = {'\x82', '\x7F'};
  for (int s = 56; s >= 0; s -= 8)
    header += static_cast<char>((size >> s) & 0xFF);
  frame.insert(0, header);
  size_t pos = 0;
  MessageReader reader(
      [&](char* buf, size_t capacity, size_t* got) -> Error {
        if (pos == frame.size()) pos = 0;  // the next message
        *got = std::min(capacity, frame.size() - pos);
        std::copy_n(frame.data() + pos, *got, buf);
        pos += *got;
        return Error{};
      },
      [](uint8_t, std::string_view) {});
  for (auto _ : state) {
    uint8_t type;
    uint64_t got;
    if (reader.readMessage(&type, &got, nullptr)) state.SkipWithError("read");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndDiscard)->Arg(4096)->Arg(1 << 20);

long statusKB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  }
  return -1;
}

// A message of range(0) MB over a loopback connection, drained by
// readMessage as the reader thread does (range(1) 0), or kept whole for
// comparison (range(1) 1); directly, or through an HTTPS proxy (stunnel4 in
// front of tinyproxy) when `proxied`. Counters: resident memory before and
// at its highest while the message streamed in (sampled by the sender after
// each MB), in kB, and the growth.
void drainMessage(benchmark::State& state, bool proxied) {
  uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  long before = 0;
  std::atomic<long> peak{0};
  for (auto _ : state) {
    state.PauseTiming();
    RawServer server;
    std::unique_ptr<HttpsProxy> proxy;
    std::string url = server.url();
    DialOptions options;
    std::string proxyURL;
    if (proxied) {
      proxy = std::make_unique<HttpsProxy>(server.port());
      if (!proxy->ready) {
        state.SkipWithError("proxy");
        break;
      }
      // "127.1" is not loopback as written, so the proxy applies.
      url = "ws://127.1:" + std::to_string(server.port()) + "/ws/bot?token=t";
      proxyURL = proxy->url();
      options.env = [&](std::string_view name) -> std::string_view {
        return name == "HTTP_PROXY" ? std::string_view(proxyURL) : "";
      };
      options.proxyCAFile = proxy->caFile();
    }
    std::unique_ptr<WebSocket> ws;
    auto opened = std::async(std::launch::async, [&] {
      return WebSocket::open(url, &ws, std::chrono::seconds(10), options);
    });
    if (server.accept()) server.replySwitching();
    if (opened.get()) {
      state.SkipWithError("open");
      break;
    }
    before = statusKB("VmRSS:");
    peak = before;
    std::thread sender([&] {
      std::string header = {'\x82', '\x7F'};
      for (int s = 56; s >= 0; s -= 8) {
        header += static_cast<char>((size >> s) & 0xFF);
      }
      server.sendRaw(header);
      std::string chunk(1 << 20, 'm');
      for (uint64_t sent = 0; sent < size; sent += chunk.size()) {
        server.sendRaw(chunk);
        peak = std::max(peak.load(), statusKB("VmRSS:"));
      }
    });
    state.ResumeTiming();
    uint8_t type;
    uint64_t got = 0;
    std::string kept;
    if (ws->readMessage(&type, &got, state.range(1) ? &kept : nullptr) ||
        got != size) {
      state.SkipWithError("read");
    }
    state.PauseTiming();
    sender.join();
    // Ending the proxy's processes takes a while: not part of the figure.
    ws.reset();
    proxy.reset();
    state.ResumeTiming();
  }
  state.counters["rss_before_kB"] = static_cast<double>(before);
  state.counters["rss_peak_kB"] = static_cast<double>(peak.load());
  state.counters["rss_growth_kB"] = static_cast<double>(peak - before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_DrainOverSocket(benchmark::State& state) { drainMessage(state, false); }
BENCHMARK(BM_DrainOverSocket)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Every byte through libcurl's TLS to the proxy, and two more processes on
// the way.
void BM_DrainThroughHTTPSProxy(benchmark::State& state) {
  drainMessage(state, true);
}
BENCHMARK(BM_DrainThroughHTTPSProxy)
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
