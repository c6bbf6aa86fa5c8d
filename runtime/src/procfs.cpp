/*
 * Reads /proc stat entries for the tree kill through one shared ProcAccess, whose /proc directory
 * handle and spare descriptor prepare() takes beforehand. open_stat opens a stat file relative to
 * that handle. When the descriptor table is full, it gives up the spare for one retry. read_proc
 * reads and parses one entry, then takes the spare back. read_all_procs walks the rewound listing
 * and calls read_proc for each numeric name.
 */
#include "procfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace runtime::detail {

void ProcAccess::prepare() {
  // Each is taken only when missing, so calling again after a success changes nothing.
  if (!dir) dir = ::opendir("/proc");
  if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::expected<UniqueFd, int> ProcAccess::open_stat(pid_t pid) {
  char name[32];
  std::snprintf(name, sizeof name, "%d/stat", static_cast<int>(pid));
  int base = dir ? ::dirfd(dir) : AT_FDCWD;
  char full[48];
  const char* path = name;
  if (!dir) {
    std::snprintf(full, sizeof full, "/proc/%s", name);
    path = full;
  }
  int fd = ::openat(base, path, O_RDONLY | O_CLOEXEC);
  // Out of descriptors: closing the spare frees one slot for the retry, and the spare stays at -1
  // until restore_spare takes it back.
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spare >= 0) {
    ::close(spare);
    spare = -1;
    fd = ::openat(base, path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

void ProcAccess::restore_spare() {
  if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ProcAccess& proc_access() {
  static ProcAccess* const access = new ProcAccess();  // never destroyed: threads may use it late
  return *access;
}

namespace {

// Parses "pid (comm) state ppid pgrp ... starttime ..."; comm may hold spaces and parentheses,
// so it is cut at the last ')'.
std::optional<ProcInfo> parse_stat(pid_t pid, std::string_view line) {
  auto close = line.rfind(')');
  // The state sits two past the last ')' and the fields start four past it, so anything shorter
  // than that cannot be parsed.
  if (close == std::string_view::npos || close + 4 >= line.size()) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.state = line[close + 2];
  // Fields from the 4th on, separated by single blanks.
  std::size_t at = close + 4;
  for (int field = 4; field <= 22; ++field) {
    if (at >= line.size()) return std::nullopt;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    std::string value(line.substr(at, end - at));
    if (field == 4) info.ppid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (field == 5) info.pgid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (field == 20) info.threads = std::strtol(value.c_str(), nullptr, 10);
    if (field == 22) info.start_time = std::strtoull(value.c_str(), nullptr, 10);
    at = end + 1;
  }
  return info;
}

}  // namespace

std::expected<ProcInfo, int> read_proc(ProcAccess& access, pid_t pid) {
  auto fd = access.open_stat(pid);
  if (!fd) return std::unexpected(fd.error());
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd->get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  // The stat descriptor is closed before the spare is reopened, so the spare can take back the
  // slot just freed.
  fd->reset();
  access.restore_spare();
  if (n < 0) return std::unexpected(e == ESRCH ? ENOENT : e);
  auto info = parse_stat(pid, std::string_view(buf, static_cast<std::size_t>(n)));
  if (!info) return std::unexpected(ENOENT);
  return *info;
}

std::optional<std::vector<ProcInfo>> read_all_procs(ProcAccess& access) {
  if (!access.dir) return std::nullopt;
  std::vector<ProcInfo> out;
  ::rewinddir(access.dir);
  while (dirent* e = ::readdir(access.dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not wholly a positive number, such as "self".
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = read_proc(access, static_cast<pid_t>(pid))) out.push_back(*info);
  }
  return out;
}

}  // namespace runtime::detail
