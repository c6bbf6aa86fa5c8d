// The runner against itself: two identical loops should come out near 1.00x. A ratio far from
// that on a quiet machine means the runner, not the code, is off.
#include <cstdint>

#include "bench.hpp"

namespace {
std::uint64_t spin(std::uint64_t n) {
  std::uint64_t x = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + i;
    bench::keep(x);
  }
  return x;
}
}  // namespace

int main(int argc, char** argv) {
  const auto options = bench::parse_options(argc, argv, {.rounds = 21, .iterations = 50});
  bench::compare(
      "runner/same loop twice", options, [] { bench::keep(spin(100000)); },
      [] { bench::keep(spin(100000)); }, 0, "about 1.00x");
}
