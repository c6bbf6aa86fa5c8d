#!/usr/bin/python3
"""The program ended from outside. SIGTERM, SIGINT and SIGHUP end it the way the tray's Quit
does: exit code 0, and no process of the Ollama tree left, nor one that the page started
through its granted execute command. After SIGKILL, where the program gets no say, the
sidecar's tree goes with it all the same, and the next start finds the port free."""
import os
import signal

import harness
from harness import log, wait_until

EXECUTE = ("window.__TESSELIN__.invoke('plugin:shell|execute', {program: 'binaries/ollama',"
           " args: ['serve'], options: {sidecar: true}}).catch(() => {}); return true;")


def sidecar_tree(app, servers):
    """The servers started beside the executable, with the helper each of them runs."""
    def complete():
        tree = app.record_sidecar()
        ollama = os.path.join(os.path.dirname(app.exe), "ollama")
        top = [p for p in tree if p.cmdline()[:2] == [ollama, "serve"]]
        return tree if len(top) == servers and len(tree) >= 2 * servers else None
    return wait_until(f"{servers} server(s) with their helpers", complete, 15)


with harness.Run("signals") as run:
    check = run.check
    run.start_stack()
    # A second server, started by the page, must not meet the sidecar on its port.
    side_env = {"OLLAMA_HOST": f"127.0.0.1:{harness.free_port()}",
                "OLLAMA_MODELS": os.path.join(run.dir, "page-models")}

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        app = run.start_app(f"app_{sig.name}", extra_env=side_env)
        servers = 1
        if sig == signal.SIGTERM:
            app.session.execute(EXECUTE)
            servers = 2
        tree = sidecar_tree(app, servers)
        log(f"{sig.name}: tree {tree}")
        os.kill(app.proc.pid, sig)
        check.equal(app.wait_exit(20), 0, f"{sig.name} ends the program with code 0, as Quit does")
        left = [p for p in app.sidecar_tree if p.alive()]
        check.that(not left, f"{sig.name}: no process of the ollama tree is left"
                   + (", nor the one the page started" if servers == 2 else ""), str(left))

    app = run.start_app("app_SIGKILL")
    tree = sidecar_tree(app, 1)
    os.kill(app.proc.pid, signal.SIGKILL)
    try:
        wait_until("the sidecar's tree to end", lambda: not any(p.alive() for p in tree), 10)
    finally:
        harness.reap()
        left = [p for p in tree if p.alive()]
        check.that(not left, "SIGKILL: the sidecar's tree goes with the program", str(left))
    check.that(wait_until("the model server's port to be free",
                          lambda: harness.nobody_listens(harness.OLLAMA_PORT), 10),
               "SIGKILL: the next start finds the port free")
