#pragma once
// Side-by-side timing of our code against a floor written beside it: both run in the same
// process, alternating round by round, so that whatever else the machine does falls on both.
// Only the ratio of the medians means anything.
#include <sys/resource.h>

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
  double ours_seconds = 0;   // median wall time of one call
  double floor_seconds = 0;  // the same for the floor
  double ours_cpu = 0;       // median CPU time (user + system, every thread) of one call
  double floor_cpu = 0;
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

// CPU time the whole process has used so far, all its threads together.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `ours` and `floor` alternately and prints one line:
//   name: ours <median> (cpu <median>) | floor <median> (cpu <median>) | time ratio R, cpu ratio C
//   (goal)
// With bytes_per_call the throughputs and their ratio (ours / floor) stand for the time ratio.
// With --only one side runs alone and only its own figures are printed.
template <class Ours, class Floor>
Result compare(const char* name, const Options& options, Ours&& ours, Floor&& floor,
               std::size_t bytes_per_call = 0, const char* goal = "") {
  using clock = std::chrono::steady_clock;
  struct Side {
    std::vector<double> wall, cpu;
  } mine, theirs;
  const auto time = [&](auto& f, Side& side) {
    const auto start = clock::now();
    const double cpu_start = cpu_seconds();
    for (int i = 0; i < options.iterations; ++i) f();
    side.cpu.push_back((cpu_seconds() - cpu_start) / options.iterations);
    side.wall.push_back(std::chrono::duration<double>(clock::now() - start).count() /
                        options.iterations);
  };
  for (int round = 0; round < options.rounds; ++round) {
    if (options.only == 1) {
      time(ours, mine);
    } else if (options.only == 2) {
      time(floor, theirs);
    } else if (round % 2 == 0) {
      // Swap who goes first each round, so neither side always runs on a warm cache.
      time(ours, mine);
      time(floor, theirs);
    } else {
      time(floor, theirs);
      time(ours, mine);
    }
  }
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  Result r{median(mine.wall), median(theirs.wall), median(mine.cpu), median(theirs.cpu)};
  const auto figures = [&](const char* side, double wall, double cpu) {
    std::string out = std::string(side) + " " + show_time(wall) + " (cpu " + show_time(cpu) + ")";
    if (bytes_per_call > 0) {
      char rate[32];
      std::snprintf(rate, sizeof rate, " %.2f GB/s",
                    static_cast<double>(bytes_per_call) / 1e9 / wall);
      out += rate;
    }
    return out;
  };
  std::string line = std::string(name) + ": ";
  if (options.only == 1) {
    line += figures("ours", r.ours_seconds, r.ours_cpu) + "  [median of " +
            std::to_string(options.rounds) + " rounds x " + std::to_string(options.iterations) +
            ", ours alone]";
  } else if (options.only == 2) {
    line += figures("floor", r.floor_seconds, r.floor_cpu) + "  [median of " +
            std::to_string(options.rounds) + " rounds x " + std::to_string(options.iterations) +
            ", the floor alone]";
  } else {
    char ratios[96];
    if (bytes_per_call > 0) {
      std::snprintf(ratios, sizeof ratios, "throughput ratio %.2fx, cpu ratio %.2fx",
                    r.floor_seconds / r.ours_seconds, r.ours_cpu / r.floor_cpu);
    } else {
      std::snprintf(ratios, sizeof ratios, "time ratio %.2fx, cpu ratio %.2fx",
                    r.ours_seconds / r.floor_seconds, r.ours_cpu / r.floor_cpu);
    }
    line += figures("ours", r.ours_seconds, r.ours_cpu) + " | " +
            figures("floor", r.floor_seconds, r.floor_cpu) + " | " + ratios;
    if (*goal) line += std::string(" (goal ") + goal + ")";
    line += "  [median of " + std::to_string(options.rounds) + " alternating rounds x " +
            std::to_string(options.iterations) + "]";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return r;
}

}  // namespace bench
