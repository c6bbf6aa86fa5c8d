#!/usr/bin/python3
"""Started by WebKitWebDriver as its "browser", with the program and its arguments.

Keeps what the driver does not pass on to the test: the program's pid, its output and its exit
code, in the folder named by $TESSELIN_E2E_LAUNCH. The program gets that folder as its marker
(TESSELIN_E2E_MARK) in the environment, which everything it starts inherits: the test finds
what is left of a run by the marker, whoever the parents turned out to be.
"""
import os
import signal
import subprocess
import sys


def main():
    folder = os.environ["TESSELIN_E2E_LAUNCH"]
    with open(os.path.join(folder, "stdout.log"), "ab") as out, \
         open(os.path.join(folder, "stderr.log"), "ab") as err:
        env = dict(os.environ, TESSELIN_E2E_MARK=folder)
        child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 env=env)
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(f"{child.pid}\n")

    # A driver that stops its browser stops the program.
    def forward(signum, _frame):
        if child.returncode is None:
            child.send_signal(signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, forward)
    code = child.wait()
    tmp = os.path.join(folder, "exit.tmp")
    with open(tmp, "w") as f:
        f.write(f"{code}\n")
    os.replace(tmp, os.path.join(folder, "exit"))
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
