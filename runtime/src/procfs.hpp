#pragma once
// /proc reading for the tree kill: each process's parent, group, state and start time, read
// through descriptors taken beforehand so that it works when the descriptor table is full.
#include <dirent.h>
#include <sys/types.h>

#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/unique_fd.hpp"

namespace runtime::detail {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  long threads = 0;
  unsigned long long start_time = 0;
};

// What the tree kill reads, opened beforehand: the listing of /proc (rewound for each pass) and
// one spare descriptor, given up for a moment to read a stat file when the table is full.
struct ProcAccess {
  std::mutex mutex;
  DIR* dir = nullptr;
  int spare = -1;

  // Under `mutex`.
  void prepare();

  // Opens "/proc/<pid>/stat"; the error number on failure.
  std::expected<UniqueFd, int> open_stat(pid_t pid);

  void restore_spare();
};

// The one of the whole program; spawn() prepares it while there are descriptors to take.
ProcAccess& proc_access();

// The process's entry; the error number when it cannot be read (ENOENT: no such process).
std::expected<ProcInfo, int> read_proc(ProcAccess& access, pid_t pid);

// Every process there is; nothing when /proc cannot be listed.
std::optional<std::vector<ProcInfo>> read_all_procs(ProcAccess& access);

}  // namespace runtime::detail
