#!/usr/bin/python3
"""scripts/run, as a person uses it: it builds the dev preset, starts the stand-in stack, runs
the program with its sidecar and window, and stops the stack when the program ends."""
import os
import subprocess

import harness
from harness import wait_until

with harness.Run("run_script") as run:
    check = run.check
    script = os.path.join(run.cfg["source"], "scripts", "run")
    program = run.cfg["app"]
    env = run.app_env()
    out_path = os.path.join(run.dir, "run.log")
    with open(out_path, "ab") as out:
        proc = run.spawn([script], stdout=out, stderr=out, env=env)

    def started():
        if proc.poll() is not None:
            raise harness.Failure(f"scripts/run ended with {proc.returncode}; see {out_path}")
        found = [p for p in harness.descendants(proc.pid) if p.cmdline()[:1] == [program]]
        return found[0] if found else None
    app = wait_until("the program started by scripts/run", started, 200, interval=0.5)
    stack = wait_until("the stack started by scripts/run",
                       lambda: [p for p in harness.descendants(proc.pid)
                                if p.cmdline()[:1] == [run.cfg["stack"]]], 5)[0]

    status, rows = harness.http_json("GET", run.cfg["backend_url"] + "/leaderboard")
    check.that(status == 200 and rows, "the stand-in backend answers while the program runs")
    window = harness.X11Window.find(app.pid, harness.TITLE)
    check.that(window.shown(), "the program's window is shown")
    ollama = os.path.join(os.path.dirname(program), "ollama")
    sidecar = wait_until("the sidecar", lambda: [p for p in harness.descendants(app.pid)
                                                 if p.cmdline()[:1] == [ollama]], 10)
    check.that(bool(sidecar), "the program runs the Ollama stand-in beside it as its sidecar")

    harness.Tray.find(app.pid).click("Quit")
    try:
        code = proc.wait(30)
    except subprocess.TimeoutExpired:
        code = None
    check.equal(code, 0, "scripts/run ends with the program's code 0 after Quit")
    check.that(not stack.alive(), "the stack is stopped when the program ends")
    check.that(harness.nobody_listens(harness.urllib.parse.urlsplit(run.cfg["backend_url"]).port),
               "nothing listens on the backend's port any more")
