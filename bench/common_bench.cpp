/*
 * Times a Result holding a 16-character string, one more than libstdc++ stores inline, so heap
 * allocation is included there.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "voxmerin/common/result.hpp"

namespace {

voxmerin::Result<std::string, int> make(int i) {
  if (i < 0) return voxmerin::Err(i);
  return std::string(16, 'x');
}

void BM_ResultString(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto r = make(i++ & 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResultString);

}  // namespace
