#!/usr/bin/python3
"""The program without an "ollama" beside it: it says so on the standard error stream and works
on without the sidecar; Quit still ends it."""
import os

import harness

with harness.Run("no_sidecar") as run:
    check = run.check
    run.start_stack()
    app = run.start_app(with_sidecar=False)
    s = app.session

    lines = harness.wait_until(
        "the sidecar's failure line",
        lambda: [l for l in app.stderr_lines() if l.startswith("failed to start ollama sidecar: ")],
        10)
    check.that(lines[0].startswith("failed to start ollama sidecar: spawn ollama: "),
               "the failure names the spawn of ollama", lines[0])
    check.equal(len(lines), 1, "one failure line")
    check.that(os.path.isdir(os.path.join(run.data_home, harness.APP_ID, "ollama-models")),
               "the model folder was created all the same")
    check.equal(app.record_sidecar(), [], "nothing was started as the sidecar")

    # The window, the page and the tray work as usual.
    check.that(app.window().viewable(), "the window is shown")
    check.equal(s.page()["signin"], "Sign in with Google", "the signed-out page")
    check.equal(s.invoke("get_status")["value"]["signedIn"], False, "get_status answers")
    tray = app.tray()
    tray.click("Quit")
    check.equal(app.wait_exit(20), 0, "Quit ends the program with code 0")
