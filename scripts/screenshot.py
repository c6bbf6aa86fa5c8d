#!/usr/bin/python3
"""The program signed in and earning, taken from its window into docs/screenshot-earning.png.
Run through scripts/screenshot, with the end-to-end tests' configuration as its argument."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "e2e"))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402

with harness.Run("screenshot") as run:
    run.start_stack("--job-interval-ms", "500")
    app = run.start_app()
    s = app.session
    s.click("#signin")

    def earning():
        p = s.page()
        return p["stats"] and p["badge"] == "Earning" and int(p["jobs"]) >= 3 and \
            p["rank"].startswith("#") and len(p["leaderboard"]) > 1
    wait_until("the window to show the account earning", earning, 90)
    taken = os.path.join(run.dir, "earning.png")
    s.screenshot(taken)
    out = os.path.join(run.cfg["source"], "docs", "screenshot-earning.png")
    shutil.copyfile(taken, out)
    harness.log(f"written {out}")
    app.tray().click("Quit")
    run.check.equal(app.wait_exit(20), 0, "the program ends with code 0 after Quit")
