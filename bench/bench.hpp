#pragma once
// Side-by-side timing of our code against a floor written beside it: both run in the same
// process, alternating round by round, so that whatever else the machine does falls on both.
// Only the ratio of the medians means anything.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct Options {
  int rounds = 21;       // alternating pairs; the median of each side is reported
  int iterations = 100;  // calls per round and side
  int only = 0;          // 1: run our side alone, 2: the floor alone (to profile one of them)
};

// --quick runs one round of one call each (enough to show that both sides still work);
// --rounds N and --iterations N override the defaults given here.
inline Options parse_options(int argc, char** argv, Options defaults) {
  for (int i = 1; i < argc; ++i) {
    const auto number = [&](const char* name) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a number\n", name);
        std::exit(2);
      }
      return std::max(1, std::atoi(argv[++i]));
    };
    if (std::strcmp(argv[i], "--quick") == 0) {
      defaults.rounds = 1;
      defaults.iterations = 1;
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      defaults.rounds = number("--rounds");
    } else if (std::strcmp(argv[i], "--iterations") == 0) {
      defaults.iterations = number("--iterations");
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "ours") == 0 || std::strcmp(argv[i + 1], "floor") == 0)) {
      defaults.only = std::strcmp(argv[++i], "ours") == 0 ? 1 : 2;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--rounds N] [--iterations N] [--only ours|floor]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return defaults;
}

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Result {
  double ours_seconds = 0;   // median time of one call
  double floor_seconds = 0;  // the same for the floor
  double ratio() const { return floor_seconds > 0 ? ours_seconds / floor_seconds : 0; }
};

inline std::string show_time(double seconds) {
  char text[32];
  if (seconds >= 1e-1) {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  } else if (seconds >= 1e-4) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  }
  return text;
}

// Runs `ours` and `floor` alternately and prints one line:
//   name: ours <median> | floor <median> | time ratio R (goal)
// With bytes_per_call the throughputs and their ratio (ours / floor) are shown as well.
template <class Ours, class Floor>
Result compare(const char* name, const Options& options, Ours&& ours, Floor&& floor,
               std::size_t bytes_per_call = 0, const char* goal = "") {
  using clock = std::chrono::steady_clock;
  std::vector<double> mine, theirs;
  const auto time = [&](auto& f) {
    const auto start = clock::now();
    for (int i = 0; i < options.iterations; ++i) f();
    return std::chrono::duration<double>(clock::now() - start).count() / options.iterations;
  };
  for (int round = 0; round < options.rounds; ++round) {
    if (options.only != 0) {
      // One side alone, for a profiler; the other's median stays 0.
      (options.only == 1 ? mine : theirs).push_back(options.only == 1 ? time(ours) : time(floor));
      (options.only == 1 ? theirs : mine).push_back(0);
      continue;
    }
    // Swap who goes first each round, so neither side always runs on a warm cache.
    if (round % 2 == 0) {
      mine.push_back(time(ours));
      theirs.push_back(time(floor));
    } else {
      theirs.push_back(time(floor));
      mine.push_back(time(ours));
    }
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  Result r{median(mine), median(theirs)};
  std::string line = std::string(name) + ": ours " + show_time(r.ours_seconds) + " | floor " +
                     show_time(r.floor_seconds);
  char tail[160];
  if (bytes_per_call > 0) {
    const double gb = static_cast<double>(bytes_per_call) / 1e9;
    std::snprintf(tail, sizeof tail, " | %.2f GB/s vs %.2f GB/s, throughput ratio %.2fx",
                  gb / r.ours_seconds, gb / r.floor_seconds, r.floor_seconds / r.ours_seconds);
  } else {
    std::snprintf(tail, sizeof tail, " | time ratio %.2fx", r.ratio());
  }
  line += tail;
  if (*goal) line += std::string(" (goal ") + goal + ")";
  std::printf("%s  [median of %d alternating rounds x %d]\n", line.c_str(), options.rounds,
              options.iterations);
  std::fflush(stdout);
  return r;
}

}  // namespace bench
