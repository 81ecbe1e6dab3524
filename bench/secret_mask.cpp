// The secret masker over one long line: benign log text against lines built to make a masker rescan.
#include <benchmark/benchmark.h>

#include <string>

#include "core/secret_mask.hpp"

namespace {

std::string repeat_to(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  out.resize(bytes);
  return out;
}

// What agent output and log lines hold: words, paths, JSON members that say nothing secret, counts.
constexpr std::string_view kBenign =
    "2026-12-17 read src/core/file.cpp (412 lines), {\"path\":\"/home/u/p\",\"max_tokens\":512,\"model\":\"m-1\"} "
    "user=bob status: ok retry after 3 s; see https://example.com/docs?page=2&lang=en for details. ";

struct Line {
  const char* name;
  std::string_view unit;
};

constexpr Line kLines[] = {
    {"benign", kBenign},     {"a_equals", "a="},       {"token_chars", "Ab0_"},
    {"key_names", "key=v "}, {"colon_names", "name:"}, {"json_names", "\"n\":\"v\","},
    {"bearer", "bearer "},   {"url_schemes", "a://"},  {"jwt_parts", "eyJa."},
};

void BM_MaskLine(benchmark::State& state, const Line& line) {
  morvet::hold_secret_values("bench", {"held-secret-value-0001", "another-held-secret", "relay-key-0123456789"});
  const std::string text = repeat_to(line.unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(morvet::mask_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  morvet::hold_secret_values("bench", {});
}

const bool kRegistered = [] {
  for (const Line& line : kLines) {
    benchmark::RegisterBenchmark((std::string("BM_MaskLine/") + line.name).c_str(), BM_MaskLine, line)
        ->RangeMultiplier(4)
        ->Range(16 << 10, 1 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
