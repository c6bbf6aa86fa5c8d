#!/usr/bin/python3
"""The program in its real window, signed out: first without an "ollama" beside it, then with
it: the page from the embedded assets, the commands through the page's bridge, the leaderboard
from the backend, the built-in commands that the page may and may not call, hiding on close
(the user's and the page's own), the view staying on its origin, and the tray (no title; Open,
Pause and Quit)."""
import json
import os
import time

import harness
from harness import log, wait_until

SIGNED_OUT_STATUS = ('{"signedIn":false,"walletAddress":null,"tier":null,"points":0,'
                     '"jobsDone":0,"rank":null,"paused":false}')


def short_wallet(address):
    head = address[:6] if len(address) >= 6 else address
    tail = address[-4:] if len(address) >= 4 else address
    return f"{head}\u2026{tail}"


def leaderboard_lines(rows):
    return [f"#{r['rank']} {short_wallet(r['walletAddress'])} \u2014 {r['points']} pts "
            f"({r['jobsDone']} jobs)" for r in rows]


def without_sidecar(run):
    """It says so on the standard error stream, and works on without the sidecar."""
    check = run.check
    app = run.start_app("no_sidecar", with_sidecar=False)
    lines = wait_until(
        "the sidecar's failure line",
        lambda: [l for l in app.stderr_lines() if l.startswith("failed to start ollama sidecar: ")],
        10)
    check.that(lines[0].startswith("failed to start ollama sidecar: spawn ollama: "),
               "without ollama: the failure line names the spawn of ollama", lines[0])
    check.equal(len(lines), 1, "without ollama: one failure line")
    check.that(os.path.isdir(os.path.join(run.data_home, harness.APP_ID, "ollama-models")),
               "without ollama: the model folder was created all the same")
    check.equal(app.record_sidecar(), [], "without ollama: nothing was started as the sidecar")
    check.that(app.window().shown(), "without ollama: the window is shown")
    check.equal(app.session.page()["signin"], "Sign in with Google",
                "without ollama: the signed-out page")
    check.equal(app.session.invoke("get_status")["value"]["signedIn"], False,
                "without ollama: get_status answers")
    app.tray().click("Quit")
    check.equal(app.wait_exit(20), 0, "without ollama: Quit ends the program with code 0")


with harness.Run("window") as run:
    check = run.check
    stack = run.start_stack()
    without_sidecar(run)

    app = run.start_app()
    s = app.session

    # The real window and the page it shows.
    window = app.window()
    check.that(window.shown(), "the window 'Zarvo Provider' is shown")
    check.equal(s.call("GET", "/title"), "Zarvo Provider", "the page's title")
    page = s.page()
    check.that(page["auth"] and not page["stats"], "the signed-out view: sign-in shown, stats hidden",
               str(page))
    check.equal(page["signin"], "Sign in with Google", "the sign-in button")
    check.equal(page["state"], "Signed out", "the state line")
    check.that(s.displayed("#signin") and not s.displayed("#stats"),
               "the sign-in button is displayed and the stats are not")

    # Commands through the real bridge.
    check.equal(s.invoke_json("get_status"), SIGNED_OUT_STATUS, "get_status at first start")
    board = json.loads(s.invoke_json("get_leaderboard"))
    check.equal({tuple(row) for row in board}, {("rank", "walletAddress", "points", "jobsDone")},
                "get_leaderboard rows carry their four keys in order")
    check.equal(s.invoke("toggle_pause"), {"ok": True, "value": True}, "toggle_pause flips to true")
    check.equal(s.invoke("get_status")["value"]["paused"], True, "get_status sees the pause")
    check.equal(s.invoke("toggle_pause"), {"ok": True, "value": False}, "toggle_pause flips back")

    # The leaderboard, as the backend has it.
    status, rows = harness.http_json("GET", stack.backend_url + "/leaderboard")
    check.that(status == 200 and len(rows) > 0, "the stack has a leaderboard", str(rows))
    want = leaderboard_lines(rows)
    try:
        wait_until("the leaderboard on the page", lambda: s.page()["leaderboard"] == want, 10)
        check.that(True, "the leaderboard fills from the backend")
    except harness.Failure:
        check.equal(s.page()["leaderboard"], want, "the leaderboard fills from the backend")

    # Built-in commands: what the access table grants and what it refuses.
    mark = os.path.join(run.dir, "executed")
    cases = [
        ("plugin:app|version", {}, True),
        ("plugin:window|title", {}, True),
        ("plugin:window|set_title", {"title": "changed by the page"}, False),
        ("plugin:window|close", {}, False),
        ("plugin:app|app_hide", {}, False),
        ("plugin:shell|execute",
         {"program": "/bin/sh", "args": ["-c", f"touch {mark}"], "options": {}}, False),
        ("plugin:shell|execute",
         {"program": "binaries/ollama", "args": ["serve", "--extra"], "options": {"sidecar": True}},
         False),
        ("plugin:shell|execute",
         {"program": "binaries/ollama", "args": ["serve"], "options": {"sidecar": False}}, False),
        ("plugin:shell|open", {"path": f"file://{mark}"}, False),
    ]
    for command, args, allowed in cases:
        answer = s.invoke(command, args)
        check.equal(answer["ok"], allowed,
                    f"{' '.join([command] + ([str(args)] if args else []))} is "
                    f"{'run' if allowed else 'refused'}: "
                    f"{answer.get('value', answer.get('error'))!r}")
    check.equal(s.invoke("plugin:app|version"), {"ok": True, "value": "0.1.0"}, "the app's version")
    check.equal(s.invoke("plugin:window|title"), {"ok": True, "value": "Zarvo Provider"},
                "the window's title through the page")
    check.that(not os.path.exists(mark), "the refused execute ran nothing")
    check.equal(window.title(), "Zarvo Provider", "the refused set_title changed nothing")
    check.that(window.viewable(), "the refused close left the window shown")

    # Closing the window only hides it.
    sidecar = wait_until("the sidecar in the program's tree", app.record_sidecar, 10)
    log(f"sidecar tree: {sidecar}")
    s.execute("window.__e2e_marker = 'kept';")
    window.request_close()
    wait_until("the window to be hidden", lambda: window.viewable() is False, 10)
    time.sleep(1)
    check.that(app.proc.alive() and app.exit_code() is None, "the process goes on after a close")
    check.that(all(p.alive() for p in sidecar), "the sidecar goes on after a close")
    check.equal(s.invoke("get_status")["ok"], True, "the hidden page still answers")

    # The tray, as a tray host drives it.
    tray = app.tray()
    check.equal([(label, kind) for _, label, kind in tray.items()],
                [("Open", None), ("Pause", None), (None, "separator"), ("Quit", None)],
                "the tray menu")
    tray.click("Open")
    check.that(window.shown(10), "the tray's Open shows the window again")
    check.equal(s.execute("return window.__e2e_marker;"), "kept",
                "the page was kept, not reloaded")
    check.equal(s.page()["signin"], "Sign in with Google", "the shown page is the signed-out view")
    check.equal(tray.title(), "", "the tray item has no title")

    # A close that the page asks for is a close request too: the window hides, nothing ends.
    s.execute("setTimeout(() => window.close(), 0);")
    wait_until("the window to be hidden after window.close()", lambda: window.viewable() is False,
               10)
    check.that(app.proc.alive() and app.exit_code() is None,
               "the process goes on after window.close()")
    tray.click("Open")
    check.that(window.shown(10), "the tray's Open shows the window after window.close()")
    check.equal(s.execute("return window.__e2e_marker;"), "kept",
                "the page was kept after window.close()")

    # The page cannot take the view to another origin.
    own_url = s.call("GET", "/url")
    elsewhere = json.dumps(stack.backend_url + "/leaderboard")
    s.execute(f"setTimeout(() => {{ location.href = {elsewhere}; }}, 0);")
    time.sleep(1.5)
    check.equal(s.call("GET", "/url"), own_url, "the view stays on its own origin")
    check.equal(s.invoke("get_status")["ok"], True,
                "the page still answers after the refused navigation")

    for want_paused in (True, False):
        tray.click("Pause")
        try:
            wait_until(f"get_status to report paused={want_paused}",
                       lambda: s.invoke("get_status")["value"]["paused"] is want_paused, 5)
        finally:
            check.equal(s.invoke("get_status")["value"]["paused"], want_paused,
                        f"the tray's Pause is seen by the next get_status ({want_paused})")
    check.equal([label for _, label, _ in tray.items()], ["Open", "Pause", None, "Quit"],
                "the tray's texts stay as they were")

    # Quit ends the process and the sidecar's whole tree.
    app.record_sidecar()
    tray.click("Quit")
    code = app.wait_exit(20)
    check.equal(code, 0, "the tray's Quit ends the program with code 0")
    left = [p for p in app.sidecar_tree if p.alive()]
    check.that(not left, "no process of the ollama tree is left", str(left))
    check.that(not any(line.startswith("failed to start ollama sidecar")
                       for line in app.stderr_lines()), "the sidecar started")
