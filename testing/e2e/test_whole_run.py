#!/usr/bin/python3
"""A whole run: first start signed out, sign-in through the stand-in issuer and browser, the
session token in the keyring, jobs earning points, pause and resume, hiding while working,
Quit, and a second start that is signed out again. The client secret from the environment
reaches no process of the run, and the browser's launch leaves no zombie behind."""
import os
import re
import time

import harness
from harness import log, wait_until

# The page's own leaderboard poll goes on while paused; every other route is the worker's.
PAGE_ROUTES = {"GET /leaderboard"}


def worker_requests(stack):
    return {k: v for k, v in stack.state()["requests"].items() if k not in PAGE_ROUTES}


def settled(stack, quiet_for):
    """Waits until the worker's request counts stand still for `quiet_for` seconds."""
    def still():
        before = worker_requests(stack)
        time.sleep(quiet_for)
        return before if worker_requests(stack) == before else None
    return wait_until(f"the worker's requests to stand still for {quiet_for:g} s", still, 20,
                      interval=0)


with harness.Run("whole_run") as run:
    check = run.check
    gpu = os.path.join(run.dir, "nvidia-smi.csv")
    with open(gpu, "w") as f:
        f.write("NVIDIA GeForce RTX 3060, 12288\n")
    env = {"NVIDIA_SMI_STANDIN_OUTPUT": gpu}
    # The stand-in issuer's secret, given the way a user would give it.
    secret = "tesselin-dev-secret"
    first_env = dict(env, GOOGLE_CLIENT_SECRET=secret)
    stack = run.start_stack("--job-interval-ms", "500")
    token_before = harness.stored_session_token()

    # First start: signed out.
    app = run.start_app("first", extra_env=first_env)
    s = app.session
    page = s.page()
    check.that(page["auth"] and not page["stats"] and page["state"] == "Signed out",
               "first start shows the signed-out page", str(page))
    wait_until("the leaderboard", lambda: s.page()["leaderboard"], 10)
    s.screenshot(run.artifact("signed-out.png"))

    # Sign in through the stand-in issuer and the stand-in browser.
    s.click("#signin")
    try:
        page = wait_until("the signed-in view", lambda: (lambda p: p["stats"] and p)(s.page()), 30)
    except harness.Failure:
        log(f"page after the sign-in click: {s.page()}")
        raise
    check.that(not page["auth"], "the sign-in card is hidden once signed in")

    # The launcher left a short-lived process behind (leave_one_behind.sh); once it has ended,
    # nothing of the launch stays as a zombie of the program.
    def launch_leftover():
        return [p for p in app.marked() if p.cmdline() == ["sleep", "0.3"]]
    wait_until("what the browser's launcher left to end", lambda: not launch_leftover(), 20)
    try:
        wait_until("no zombie below the program", lambda: not harness.zombie_children(app.proc.pid),
                   10)
    except harness.Failure:
        pass
    zombies = harness.zombie_children(app.proc.pid)
    check.that(not zombies, "the browser's launch leaves no zombie below the program",
               str(zombies))

    # The secret was taken from the environment before anything was started.
    def holds_secret(p):
        return any(e.startswith(b"GOOGLE_CLIENT_SECRET=") and e != b"GOOGLE_CLIENT_SECRET="
                   or secret.encode() in e for e in harness.environ_of(p.pid))
    marked = app.marked()
    check.that(len(marked) >= 3, "the program, its sidecar and web processes carry the marker",
               str(marked))
    holding = [p for p in marked if holds_secret(p)]
    check.that(not holding, "no process of the run holds the client secret in its environment",
               str(holding))
    state = stack.state()
    check.equal(state["auth"], {"accepted": 1, "refused": 0}, "one sign-in accepted by the backend")
    account = state["accounts"][0] if state["accounts"] else {}

    token = harness.stored_session_token()
    check.that(bool(token) and token != token_before,
               "the session token is in the Secret Service (com.orvek.tesselin, session-token)")
    if token:
        status, me = harness.http_json("GET", stack.backend_url + "/me",
                                       headers={"Authorization": f"Bearer {token}"})
        check.that(status == 200 and me.get("walletAddress") == account.get("walletAddress"),
                   "the stored token is the backend's session for the signed-in account",
                   f"{status} {me}")

    # Earning: points and jobs done grow as the backend accepts results.
    def earning():
        p = s.page()
        return p if p["badge"] == "Earning" and int(p["jobs"]) > 0 and int(p["points"]) > 0 else None
    try:
        first = wait_until("Earning with points and jobs done", earning, 60)
    except harness.Failure:
        log(f"page: {s.page()}\nstack: {stack.state()}")
        raise
    check.equal(first["badgeClass"], "earning", "the badge's class")
    check.equal(first["tier"], "gpu", "the tier from the GPU probe")
    check.equal(first["wallet"], account.get("walletAddress"), "the wallet of the signed-in account")
    check.that(first["rank"].startswith("#"), "a rank is shown", first["rank"])
    grown = wait_until("points and jobs done to grow",
                       lambda: (lambda p: int(p["jobs"]) > int(first["jobs"]) and
                                int(p["points"]) > int(first["points"]) and p)(s.page()), 30)
    log(f"earning: {first['points']} -> {grown['points']} points, "
        f"{first['jobs']} -> {grown['jobs']} jobs")
    s.screenshot(run.artifact("earning.png"))
    mine = f"{grown['wallet'][:6]}\u2026{grown['wallet'][-4:]}"
    check.that(any(mine in line for line in s.page()["leaderboard"]),
               "the signed-in account is on the page's leaderboard", mine)

    state = stack.state()
    check.equal(state["capability"]["last"], {"tier": "gpu", "vramGb": 12},
                "the capability reported to the backend")
    results = state["results"]
    check.that(results["accepted"] >= 2, "the backend accepted results", str(results))

    lines = app.stderr_lines()

    def has(prefix, where=lines):
        return any(prefix in line for line in where)
    check.that(has("[worker] capability: tier=gpu vramGb=12 minExecMs=20"),
               "stderr: the worker's capability line")
    check.that(has("[pull] "), "stderr: model pull progress on a first run")
    check.that(any(line.startswith("[ollama] ") for line in lines), "stderr: the sidecar's lines")
    check.that(has("[worker] completed job (tier=gpu) execMs="), "stderr: completed jobs")
    # Every fifth job of the stack has a wrong input hash; the worker must not run it.
    try:
        wait_until("the worker's line on a wrong input hash",
                   lambda: has("[worker] error: input hash mismatch", app.stderr_lines()), 20)
    finally:
        check.that(has("[worker] error: input hash mismatch", app.stderr_lines()),
                   "stderr: a job with a wrong input hash is refused by the worker")
    check.that(not has("Bearer") and not (token and has(token.strip())),
               "stderr never shows the session token")
    below_info = [l for l in lines if re.match(r"\[[^\]]* (debug|trace) ", l)]
    check.that(not below_info, "stderr holds no record below Info", "\n".join(below_info[:5]))

    # Pause stops every request of the worker; Resume starts them again.
    def shown_pause(want):
        """The pause button's and the badge's texts, once they show `want` (the click's reply
        comes back asynchronously) or after 5 s."""
        def now():
            p = s.page()
            return (p["pause"], p["badge"])
        try:
            wait_until(f"the page to show {want}", lambda: now() == want, 5)
        except harness.Failure:
            pass
        return now()

    s.click("#pause")
    check.equal(shown_pause(("Resume", "Paused")), ("Resume", "Paused"), "the page shows the pause")
    check.equal(s.invoke("get_status")["value"]["paused"], True, "get_status reports paused")
    quiet = settled(stack, 2.5)
    time.sleep(4)
    check.equal(worker_requests(stack), quiet, "while paused the worker makes no request")
    served = stack.state()["jobs"]["served"]
    s.click("#pause")
    check.equal(shown_pause(("Pause", "Earning")), ("Pause", "Earning"), "the page shows the resume")
    wait_until("jobs to be served again", lambda: stack.state()["jobs"]["served"] > served, 15)
    check.that(True, "after Resume the worker fetches jobs again")

    # A close request hides the window; the jobs go on.
    window = app.window()
    window.request_close()
    wait_until("the window to be hidden", lambda: window.viewable() is False, 10)
    accepted = stack.state()["results"]["accepted"]
    wait_until("results while hidden", lambda: stack.state()["results"]["accepted"] > accepted, 20)
    check.that(app.proc.alive() and window.viewable() is False,
               "jobs go on while the window is hidden")

    # Quit from the tray.
    sidecar = app.record_sidecar()
    check.that(len(sidecar) >= 1, "the sidecar runs", str(sidecar))
    app.tray().click("Quit")
    check.equal(app.wait_exit(20), 0, "Quit ends the program with code 0")
    left = [p for p in app.sidecar_tree if p.alive()]
    check.that(not left, "no process of the ollama tree is left", str(left))
    try:
        wait_until("no process of the run to be left", lambda: not app.marked(), 15)
    except harness.Failure:
        pass
    check.that(not app.marked(), "no process that the program started is left", str(app.marked()))
    folders, _ = run.tray_folders()
    check.that(not folders, "no tray folder is left after Quit", str(folders))
    results = stack.state()["results"]
    check.equal({k: results[k] for k in ("badHash", "malformed", "wrongInput", "conflict")},
                {"badHash": 0, "malformed": 0, "wrongInput": 0, "conflict": 0},
                "over the whole run no result was malformed, wrongly hashed, sent twice or for a "
                "job with a wrong input hash")
    models = os.path.join(run.data_home, harness.APP_ID, "ollama-models")
    check.that(os.path.isdir(models) and os.listdir(models), "the pulled model stays in the data folder")

    # Second start: signed out again, although the keyring still holds the token.
    again = run.start_app("second", extra_env=env)
    page = again.session.page()
    check.that(page["auth"] and not page["stats"] and page["signin"] == "Sign in with Google",
               "a second start shows the signed-out page", str(page))
    check.equal(again.session.invoke("get_status")["value"]["signedIn"], False,
                "get_status is signed out on a second start")
    check.equal(harness.stored_session_token(), token, "the stored token is left as it was")
    again.tray().click("Quit")
    check.equal(again.wait_exit(20), 0, "the second run ends with code 0")
