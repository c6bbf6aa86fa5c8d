#include "runtime/tree_kill.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "procfs.hpp"

namespace runtime {

namespace {

using detail::proc_access;
using detail::ProcAccess;
using detail::ProcInfo;
using detail::read_all_procs;
using detail::read_proc;

bool is_dead_state(char s) {
  return s == 'Z' || s == 'X' || s == 'x';
}

// True once the process is stopped, dead or gone (or replaced by another with the same pid).
bool settled(ProcAccess& access, const ProcInfo& p) {
  auto now = read_proc(access, p.pid);
  if (!now || now->start_time != p.start_time) return true;
  return now->state == 'T' || now->state == 't' || is_dead_state(now->state);
}

// A zombie leader whose other threads are still on their way out has not let go of its
// children (they go to a sibling thread first) nor of what it holds, a listening port say.
bool gone(ProcAccess& access, const ProcInfo& p) {
  auto now = read_proc(access, p.pid);
  return !now || now->start_time != p.start_time ||
         (is_dead_state(now->state) && now->threads <= 1);
}

// Waits (briefly, in small steps) until `done` holds for every process, or the bound runs out.
template <class Pred>
void wait_all(ProcAccess& access, const std::vector<ProcInfo>& procs, Pred done,
              std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (const auto& p : procs) {
    while (!done(access, p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool pid_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void kill_process_tree(pid_t pid, bool reaped) {
  if (pid <= 0) return;  // 0 and negatives would address whole process groups

  auto& access = proc_access();
  std::lock_guard lock(access.mutex);
  access.prepare();

  // The group with the pid's number is the process's own when it leads one (a group keeps its
  // number from being reused while it has members). Never our own group.
  bool group = pid != ::getpgrp();
  if (reaped && pid_exists(pid)) return;  // the pid is someone else's now: our group is gone

  std::map<pid_t, ProcInfo> tree;
  std::vector<ProcInfo> fresh;
  bool blind = false;  // /proc could not be read: only the signals that need no reading
  if (!reaped) {
    auto root = read_proc(access, pid);
    if (root) {
      tree[pid] = *root;
      fresh.push_back(*root);
    } else if (root.error() != ENOENT) {
      blind = true;
    }
  }

  // Stop the tree from the root down before killing anything: a stopped process cannot start
  // new children, and a killed parent would hand its children to another parent, out of sight.
  // A bound of passes keeps a pathological tree from holding us here for ever.
  for (int pass = 0; pass < 1000 && !blind; ++pass) {
    for (const auto& p : fresh) ::kill(p.pid, SIGSTOP);
    wait_all(access, fresh, settled, std::chrono::milliseconds(200));
    fresh.clear();
    // Take the closure of "parent is in the tree, or a member of the group" over one snapshot.
    auto all = read_all_procs(access);
    if (!all) {
      blind = true;
      break;
    }
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& p : *all) {
        if (tree.count(p.pid)) continue;
        if (!tree.count(p.ppid) && !(group && p.pgid == pid)) continue;
        tree[p.pid] = p;
        fresh.push_back(p);
        grew = true;
      }
    }
    if (fresh.empty()) break;
  }

  std::vector<ProcInfo> members;
  for (const auto& [p, info] : tree) {
    // Skip a pid that now names another process.
    auto now = read_proc(access, p);
    if (!now || now->start_time != info.start_time) continue;
    ::kill(p, SIGKILL);
    members.push_back(info);
  }
  if (blind) ::kill(pid, SIGKILL);
  // Members the scan did not see (all of them, when it could not read) are killed as a group.
  if (group) ::kill(-pid, SIGKILL);

  if (blind) {
    // Nothing to watch them by; a short bounded wait for the group to empty.
    for (int i = 0; i < 200 && group && ::kill(-pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  // A killed process is gone once it is a zombie: its parent (or whoever inherited it) reaps it.
  wait_all(access, members, gone, std::chrono::seconds(5));
  // Orphans handed to us (a child subreaper) have nobody else to reap them. The root is left to
  // whoever started it.
  for (const auto& m : members) {
    if (m.pid == pid) continue;
    auto now = read_proc(access, m.pid);
    if (now && now->start_time == m.start_time && now->ppid == ::getpid() &&
        is_dead_state(now->state))
      ::waitpid(m.pid, nullptr, WNOHANG);
  }
}

}  // namespace runtime
