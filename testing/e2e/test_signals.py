#!/usr/bin/python3
"""The program ended every way there is: the tray's Quit, SIGTERM, SIGINT and SIGHUP (which end
it the way Quit does, with exit code 0) and SIGKILL, where it gets no say. Its sidecar behaves
like a real server's tree: it keeps a child that only SIGKILL ends, or leaves a daemon that
called setsid and lost its parent. However it ended, no process that the program started,
directly or through any descendant, is left: they are found by the marker that every process
of a run carries in its environment (launch.py), not by parent links. The program's tray folder
goes with it, and one left by a killed run is cleared at the next start; the next start finds
the model server's port free."""
import os
import signal
import subprocess

import harness
from harness import log, wait_until

EXECUTE = ("window.__TESSELIN__.invoke('plugin:shell|execute', {program: 'binaries/ollama',"
           " args: ['serve'], options: {sidecar: true}}).catch(() => {}); return true;")

# (how it ends, what the sidecar leaves); SIGTERM also has a second server started by the page.
ENDINGS = [("Quit", "keep"), ("Quit", "daemon"), ("SIGTERM", "daemon"), ("SIGINT", "keep"),
           ("SIGHUP", "daemon"), ("SIGKILL", "keep"), ("SIGKILL", "daemon")]


def lingering(app, mode, servers):
    """The pid of what the sidecar left ("[tree] kept|daemon <pid>" on its output), once `servers`
    servers run (the page's server tells the page, not the log)."""
    word = "kept" if mode == "keep" else "daemon"

    def told():
        pids = [int(line.rsplit(" ", 1)[1]) for line in app.stderr_lines()
                if line.startswith(f"[ollama] [tree] {word} ")]
        return pids if pids else None

    def running(p):
        try:
            return os.readlink(f"/proc/{p.pid}/exe") == app.run.cfg["ollama"]
        except OSError:
            return False
    pids = wait_until(f"the sidecar to leave a {word} process", told, 20)
    wait_until(f"{servers} server(s)",
               lambda: len([p for p in app.marked() if running(p)]) >= servers, 20)
    return pids


def dead_pid():
    """A pid that no process has: one that just ended."""
    done = subprocess.run(["sh", "-c", "echo $$"], capture_output=True, text=True, check=True)
    return int(done.stdout)


with harness.Run("signals") as run:
    check = run.check
    run.start_stack()
    # A second server, started by the page, must not meet the sidecar on its port.
    side_env = {"OLLAMA_HOST": f"127.0.0.1:{harness.free_port()}",
                "OLLAMA_MODELS": os.path.join(run.dir, "page-models")}

    killed_folder = None  # the tray folder of the run killed last
    for how, mode in ENDINGS:
        name = f"{how}_{mode}"
        folders, base = run.tray_folders()
        # A folder from a killed run of the past, and one of a process that still runs.
        left = os.path.join(base, f"shell-tray-{dead_pid()}")
        living = os.path.join(base, f"shell-tray-{os.getpid()}")
        os.makedirs(left, exist_ok=True)
        os.makedirs(living, exist_ok=True)

        app = run.start_app(name, extra_env=side_env, sidecar_tree=mode)
        servers = 1
        if how == "SIGTERM":
            app.session.execute(EXECUTE)
            servers = 2
        kept = lingering(app, mode, servers)
        marked = app.marked()
        check.that(all(any(p.pid == k for p in marked) for k in kept),
                   f"{name}: what the sidecar left carries the run's marker", f"{kept} {marked}")
        own = f"shell-tray-{app.proc.pid}"
        check.that(own in run.tray_folders()[0], f"{name}: the tray's folder is there while it runs")
        check.that(not os.path.exists(left), f"{name}: a killed run's tray folder is cleared at start")
        check.that(os.path.isdir(living), f"{name}: the folder of a process that lives stays")
        if killed_folder:
            check.that(not os.path.exists(killed_folder),
                       f"{name}: the folder of the run killed before is cleared at start")
        os.rmdir(living)
        log(f"{name}: {len(marked)} processes carry the marker; left behind: {kept}")

        if how == "Quit":
            app.tray().click("Quit")
        else:
            os.kill(app.proc.pid, getattr(signal, how))
        if how == "SIGKILL":
            wait_until("the program to end", lambda: not app.proc.alive(), 20)
        else:
            check.equal(app.wait_exit(20), 0, f"{name}: the program ends with code 0")
        try:
            wait_until("no process of the run to be left", lambda: not app.marked(), 15)
        except harness.Failure:
            pass
        finally:
            harness.reap()
        left_over = app.marked()
        check.that(not left_over, f"{name}: no process that the program started is left"
                   + (", nor of the server the page started" if servers == 2 else ""),
                   str(left_over))
        if how == "SIGKILL":
            killed_folder = os.path.join(base, own)
        else:
            check.that(own not in run.tray_folders()[0], f"{name}: the tray's folder is gone")
        check.that(wait_until("the model server's port to be free",
                              lambda: harness.nobody_listens(harness.OLLAMA_PORT), 10),
                   f"{name}: the next start finds the port free")
