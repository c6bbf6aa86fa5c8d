#pragma once
// Stopping a whole process tree, found through /proc.
#include <sys/types.h>

namespace runtime {

// Kills the process and every descendant it started (SIGKILL), and returns once they are gone.
// Descendants are found below it by parent and, when it leads a process group, as members of
// that group, which also finds those whose parent has ended. With `reaped` the process itself
// has been waited for already and only its group is left; the group is then killed only while
// no other process has taken the pid. A pid that no longer exists is not an error. Works when
// the descriptor table is full: what it reads is opened beforehand (at the first spawn).
void kill_process_tree(pid_t pid, bool reaped = false);

}  // namespace runtime
