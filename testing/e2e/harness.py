"""What the end-to-end tests share: the stand-in stack, the program started by WebKit's WebDriver,
its real X11 window, its tray menu on the session bus, the keyring, and the processes started on
the way, which are all ended when a test finishes, however it finishes.

Standard library only; the outside tools are WebKitWebDriver, gdbus and secret-tool.
"""
import base64
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
OLLAMA_PORT = 11434
APP_ID = "com.orvek.tesselin"
TITLE = "Zarvo Provider"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Failure(Exception):
    pass


def wait_until(what, predicate, timeout, interval=0.2):
    """Polls until predicate() gives something true and returns it; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def log(text):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {text}", flush=True)


# ---------------------------------------------------------------------------------------------
# Processes


def become_subreaper():
    """Orphans of the program's tree (a sidecar whose parent died) become our children, so that
    the end of a test still finds and ends them."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode(errors="replace")
    except OSError:
        return None
    # The command name may hold spaces and parentheses: the fields follow its last ")".
    rest = data[data.rindex(")") + 2:].split()
    return {"state": rest[0], "ppid": int(rest[1]), "start": int(rest[19])}


class Proc:
    """A process known by pid and start time, so that a reused pid is never mistaken for it."""

    def __init__(self, pid):
        self.pid = pid
        st = _stat(pid)
        self.start = st["start"] if st else None

    def alive(self):
        st = _stat(self.pid)
        return bool(st) and st["start"] == self.start and st["state"] not in ("Z", "X")

    def cmdline(self):
        try:
            with open(f"/proc/{self.pid}/cmdline", "rb") as f:
                return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            return []

    def kill(self):
        if self.alive():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def __repr__(self):
        return f"{self.pid} {' '.join(self.cmdline())[:120]}"


def environ_of(pid):
    """The environment the process started with, as a list of NAME=value entries."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def marked(mark):
    """The living processes that carry TESSELIN_E2E_MARK=mark (see launch.py)."""
    entry = b"TESSELIN_E2E_MARK=" + mark.encode()
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            p = Proc(int(name))
            if p.alive() and entry in environ_of(p.pid):
                found.append(p)
    return found


def _children_in(pid, dead):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(int(entry))
            if st and st["ppid"] == pid and (st["state"] in ("Z", "X")) == dead:
                found.append(int(entry))
    return found


def zombie_children(pid):
    return _children_in(pid, True)


def children(pid):
    """The living children."""
    return _children_in(pid, False)


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for c in children(todo.pop()):
            out.append(Proc(c))
            todo.append(c)
    return out


def reap():
    """Collects exited children (orphans handed to us included) so they leave no zombie."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def nobody_listens(port):
    """Asked by connecting: the issuer binds with SO_REUSEPORT, so a second one would share a
    port in use instead of failing to bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
    return False


def bindable(port):
    """Whether the servers can bind the port again. They bind with SO_REUSEADDR (the backend,
    the Ollama stand-in) or SO_REUSEPORT (the issuer), which the connections a server closed
    and left in TIME_WAIT do not block; a probe without the second flag would wait a minute for
    them."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_child(proc):
    """Ends a child of ours: asked first, killed when it does not end within 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def http_json(method, url, body=None, headers=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, json.loads(res.read() or b"null")
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, raw.decode(errors="replace")


# ---------------------------------------------------------------------------------------------
# The stand-in stack


class Stack:
    def __init__(self, run, backend_url, issuer_url, extra_args=()):
        self.backend_url = backend_url
        self.issuer_url = issuer_url
        backend_port = urllib.parse.urlsplit(backend_url).port
        issuer_port = urllib.parse.urlsplit(issuer_url).port
        ready = os.path.join(run.dir, "stack.ready")
        self.log_path = os.path.join(run.dir, "stack.log")
        with open(self.log_path, "ab") as out:
            self.proc = run.spawn([run.cfg["stack"], "--backend-port", str(backend_port),
                                   "--issuer-port", str(issuer_port), "--ready-file", ready,
                                   *extra_args], stdout=out, stderr=out)
        wait_until("the stack's ready file", lambda: os.path.exists(ready) or self._dead(), 20)
        if self._dead():
            raise Failure(f"the stack ended at start (code {self.proc.returncode}); see {self.log_path}")

    def _dead(self):
        return self.proc.poll() is not None

    def state(self):
        status, body = http_json("GET", self.backend_url + "/_stack/state")
        if status != 200:
            raise Failure(f"stack state: {status} {body}")
        return body

    def stop(self):
        stop_child(self.proc)


# ---------------------------------------------------------------------------------------------
# WebDriver


class WebDriverError(Failure):
    def __init__(self, status, value):
        self.status = status
        self.value = value
        super().__init__(f"WebDriver {status}: {json.dumps(value)[:600]}")


class Session:
    def __init__(self, base, capabilities):
        self.root = base
        status, body = http_json("POST", base + "/session", {"capabilities": capabilities},
                                 timeout=60)
        if status != 200:
            raise WebDriverError(status, body)
        self.id = body["value"]["sessionId"]
        self.base = f"{base}/session/{self.id}"

    def call(self, method, path, body=None, timeout=60):
        status, answer = http_json(method, self.base + path,
                                   {} if body is None and method == "POST" else body,
                                   timeout=timeout)
        value = answer.get("value") if isinstance(answer, dict) else answer
        if status != 200:
            raise WebDriverError(status, value)
        return value

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's own bridge; {"ok": bool, "value" | "error"}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSELIN__.invoke(arguments[0], arguments[1]).then("
            "  v => done({ok: true, value: v}),"
            "  e => done({ok: false, error: String(e)}));",
            command, {} if args is None else args)

    def invoke_json(self, command, args=None):
        """The reply as the page received it, written back as JSON text (keys in reply order)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSELIN__.invoke(arguments[0], arguments[1]).then("
            "  v => done(JSON.stringify(v)), e => done({error: String(e)}));",
            command, {} if args is None else args)

    def find(self, css):
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def text(self, css):
        return self.call("GET", f"/element/{self.find(css)}/text")

    def displayed(self, css):
        return self.call("GET", f"/element/{self.find(css)}/displayed")

    def click(self, css):
        self.call("POST", f"/element/{self.find(css)}/click")

    def screenshot(self, path):
        data = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        log(f"screenshot {path}")

    def page(self):
        """What the page shows, read in one go."""
        return self.execute(
            "const t = id => document.getElementById(id);"
            "return {auth: !t('auth').classList.contains('hidden'),"
            " stats: !t('stats').classList.contains('hidden'),"
            " signin: t('signin').textContent, signinDisabled: t('signin').disabled,"
            " state: t('state-line').textContent, badge: t('status-badge').textContent,"
            " badgeClass: t('status-badge').className, wallet: t('wallet').textContent,"
            " tier: t('tier').textContent, points: t('points').textContent,"
            " jobs: t('jobs').textContent, rank: t('rank').textContent,"
            " pause: t('pause').textContent,"
            " leaderboard: Array.from(t('leaderboard').children, li => li.textContent)};")

    def delete(self):
        try:
            http_json("DELETE", self.base, timeout=15)
        except OSError:
            pass


class Driver:
    """One WebKitWebDriver, which starts the program once as its browser."""

    def __init__(self, run, launch_dir, env):
        self.port = free_port()
        self.log_path = os.path.join(launch_dir, "webdriver.log")
        with open(self.log_path, "ab") as out:
            self.proc = run.spawn([run.cfg["webdriver"], f"--port={self.port}", "--host=127.0.0.1"],
                                  stdout=out, stderr=out, env=env)
        self.url = f"http://127.0.0.1:{self.port}"

        def ready():
            if self.proc.poll() is not None:
                raise Failure(f"WebKitWebDriver ended at start; see {self.log_path}")
            try:
                return http_json("GET", self.url + "/status", timeout=2)[0] == 200
            except OSError:
                return False

        wait_until("WebKitWebDriver", ready, 15)

    def stop(self):
        stop_child(self.proc)


# ---------------------------------------------------------------------------------------------
# The program


class App:
    """The program, started through WebDriver with automation allowed, from its own folder."""

    def __init__(self, run, name, with_sidecar=True, extra_env=None, sidecar_tree=None):
        """sidecar_tree "keep" or "daemon": the sidecar leaves a process of its own that outlives
        it unless killed outright, or a daemon (see testing/sidecar_tree)."""
        self.run = run
        self.dir = os.path.join(run.dir, name)
        os.makedirs(self.dir)
        # A folder of its own, so that what stands beside the executable is what the test says.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        self.exe = os.path.join(bin_dir, "tesselin")
        _link_or_copy(run.cfg["app"], self.exe)
        env = run.app_env()
        if sidecar_tree:
            _link_or_copy(run.cfg["sidecar_tree"], os.path.join(bin_dir, "ollama"))
            env["SIDECAR_TREE_SERVER"] = run.cfg["ollama"]
            env["SIDECAR_TREE_MODE"] = sidecar_tree
        elif with_sidecar:
            _link_or_copy(run.cfg["ollama"], os.path.join(bin_dir, "ollama"))

        env["TESSELIN_E2E_LAUNCH"] = self.dir
        env.update(extra_env or {})
        self.driver = Driver(run, self.dir, env)
        self.session = Session(self.driver.url, {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": run.cfg["launcher"], "args": [self.exe, "--automation"]}}})
        run.apps.append(self)
        pid_file = os.path.join(self.dir, "pid")
        wait_until("the program's pid", lambda: os.path.exists(pid_file), 10)
        with open(pid_file) as f:
            self.proc = Proc(int(f.read()))
        log(f"program started: pid {self.proc.pid} in {self.dir}")
        self.sidecar_tree = []
        self._tray = None

    # What the process does

    def stderr(self):
        try:
            with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def stderr_lines(self):
        return self.stderr().splitlines()

    def exit_code(self):
        try:
            with open(os.path.join(self.dir, "exit")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def wait_exit(self, timeout):
        return wait_until("the program to end", lambda: self.exit_code() is not None and
                          not self.proc.alive(), timeout) and self.exit_code()

    def marked(self):
        """The living processes of this run, the program included, by their marker."""
        return marked(self.dir)

    def record_sidecar(self):
        """The sidecar's process tree: the "ollama" beside the executable and what it started."""
        ollama = os.path.join(os.path.dirname(self.exe), "ollama")
        tree = []
        for p in descendants(self.proc.pid):
            if p.cmdline()[:1] == [ollama]:
                tree += [q for q in [p, *descendants(p.pid)] if all(q.pid != t.pid for t in tree)]
        for p in tree:
            if all(p.pid != q.pid for q in self.sidecar_tree):
                self.sidecar_tree.append(p)
        return tree

    # The page

    def wait_page(self):
        def loaded():
            try:
                return self.session.execute(
                    "return document.readyState === 'complete' &&"
                    " !!document.getElementById('signin') && !!window.__TESSELIN__;")
            except WebDriverError:
                return False
        wait_until("the page", loaded, 20)

    # The real window

    def window(self):
        return X11Window.find(self.proc.pid, TITLE)

    def tray(self):
        if self._tray is None:
            self._tray = Tray.find(self.proc.pid)
        return self._tray

    def stop(self):
        self.session.delete()
        self.driver.stop()
        for p in [self.proc, *descendants(self.proc.pid), *self.sidecar_tree, *self.marked()]:
            p.kill()


def _link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


# ---------------------------------------------------------------------------------------------
# The tray, as a tray host sees it: the indicator's menu exported over dbusmenu


def gdbus(*args, timeout=15):
    done = subprocess.run(["gdbus", *args], capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise Failure(f"gdbus {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout.strip()


class Tray:
    def __init__(self, bus_name, menu_path, item_path):
        self.bus_name = bus_name
        self.menu_path = menu_path
        self.item_path = item_path

    @staticmethod
    def find(pid):
        def attempt():
            names = re.findall(r"'(:[0-9.]+)'", gdbus(
                "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"))
            for name in names:
                try:
                    owner = gdbus("call", "--session", "--dest", "org.freedesktop.DBus",
                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                except Failure:
                    continue
                if re.search(rf"\buint32 {pid}\b", owner) is None:
                    continue
                try:
                    xml = gdbus("introspect", "--session", "--xml", "--dest", name,
                                "--object-path", "/org/ayatana/NotificationItem")
                except Failure:
                    continue
                for node in ET.fromstring(xml).findall("node"):
                    item = "/org/ayatana/NotificationItem/" + node.get("name")
                    menu = gdbus("call", "--session", "--dest", name, "--object-path", item,
                                 "--method", "org.freedesktop.DBus.Properties.Get",
                                 "org.kde.StatusNotifierItem", "Menu")
                    m = re.search(r"objectpath '([^']+)'", menu)
                    if m:
                        return Tray(name, m.group(1), item)
            return None
        return wait_until("the tray icon on the session bus", attempt, 20, interval=0.5)

    def title(self):
        """The item's Title property, which tray hosts show on hover."""
        answer = gdbus("call", "--session", "--dest", self.bus_name, "--object-path",
                       self.item_path, "--method", "org.freedesktop.DBus.Properties.Get",
                       "org.kde.StatusNotifierItem", "Title")
        m = re.fullmatch(r"\(<'((?:[^'\\]|\\.)*)'>,\)", answer)
        if not m:
            raise Failure(f"unexpected Title answer: {answer}")
        return m.group(1)

    def items(self):
        """The menu's top level in order: (id, label or None, type or None)."""
        layout = gdbus("call", "--session", "--dest", self.bus_name, "--object-path",
                       self.menu_path, "--method", "com.canonical.dbusmenu.GetLayout",
                       "--", "0", "-1", "[]")
        found = []
        for m in re.finditer(r"<\((\d+), \{([^}]*)\}", layout):
            props = m.group(2)
            label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
            kind = re.search(r"'type': <'([^']*)'>", props)
            found.append((int(m.group(1)), label and label.group(1), kind and kind.group(1)))
        return found

    def click(self, label):
        ids = [i for i, text, _ in self.items() if text == label]
        if len(ids) != 1:
            raise Failure(f"tray menu has no single item {label!r}: {self.items()}")
        log(f"tray: {label}")
        gdbus("call", "--session", "--dest", self.bus_name, "--object-path", self.menu_path,
              "--method", "com.canonical.dbusmenu.Event", "--", str(ids[0]), "clicked",
              "<int32 0>", "0")


# ---------------------------------------------------------------------------------------------
# The real window, through Xlib: what a window manager sees and sends


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_xlib = None
# Xlib's default handler ends the process on any error; a window can go away between listing
# it and reading it, which the callers see as a failed call instead.
_XErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_x_error = _XErrorHandler(lambda display, event: 0)


def _x():
    global _xlib
    if _xlib is None:
        lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                             ctypes.POINTER(_XWindowAttributes)]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XSetErrorHandler.restype = ctypes.c_void_p
        lib.XSetErrorHandler.argtypes = [_XErrorHandler]
        lib.XSetErrorHandler(_ignore_x_error)
        _xlib = lib
    return _xlib


class X11Window:
    IS_VIEWABLE = 2

    def __init__(self, xid):
        self.xid = xid

    @staticmethod
    def _open():
        display = _x().XOpenDisplay(None)
        if not display:
            raise Failure("cannot open the X display (run under scripts/with-desktop)")
        return display

    @staticmethod
    def _prop(display, xid, name, kind):
        x = _x()
        atom = x.XInternAtom(display, name.encode(), 0)
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        nitems, after, prop = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        req_type = 0 if kind == "any" else x.XInternAtom(display, kind.encode(), 0)
        if x.XGetWindowProperty(display, xid, atom, 0, 1024, 0, req_type, ctypes.byref(actual_type),
                                ctypes.byref(actual_format), ctypes.byref(nitems),
                                ctypes.byref(after), ctypes.byref(prop)) != 0 or not prop.value:
            return None
        try:
            if actual_format.value == 32:
                return list(ctypes.cast(prop, ctypes.POINTER(ctypes.c_ulong))[:nitems.value])
            return ctypes.string_at(prop, nitems.value).decode(errors="replace")
        finally:
            x.XFree(prop)

    @classmethod
    def all_of(cls, pid):
        """The top-level windows of a process, as (xid, title)."""
        x = _x()
        display = cls._open()
        try:
            root = x.XDefaultRootWindow(display)
            r, p = ctypes.c_ulong(), ctypes.c_ulong()
            kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if not x.XQueryTree(display, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids),
                                ctypes.byref(n)):
                return []
            xids = [kids[i] for i in range(n.value)]
            if kids:
                x.XFree(kids)
            found = []
            for xid in xids:
                owner = cls._prop(display, xid, "_NET_WM_PID", "CARDINAL")
                if owner and owner[0] == pid:
                    title = cls._prop(display, xid, "_NET_WM_NAME", "UTF8_STRING") or \
                        cls._prop(display, xid, "WM_NAME", "any")
                    found.append((xid, title))
            return found
        finally:
            x.XCloseDisplay(display)

    @classmethod
    def find(cls, pid, title):
        def attempt():
            matches = [xid for xid, t in cls.all_of(pid) if t == title]
            return matches[0] if len(matches) == 1 else None
        return cls(wait_until(f"the window {title!r} of pid {pid}", attempt, 15))

    def viewable(self):
        x = _x()
        display = self._open()
        try:
            attrs = _XWindowAttributes()
            if not x.XGetWindowAttributes(display, self.xid, ctypes.byref(attrs)):
                return None
            return attrs.map_state == self.IS_VIEWABLE
        finally:
            x.XCloseDisplay(display)

    def shown(self, timeout=15):
        """Whether the window is mapped within `timeout` s: a new window gets its title before
        the window manager maps it."""
        try:
            return bool(wait_until("the window to be shown", self.viewable, timeout))
        except Failure:
            return False

    def title(self):
        display = self._open()
        try:
            return self._prop(display, self.xid, "_NET_WM_NAME", "UTF8_STRING")
        finally:
            _x().XCloseDisplay(display)

    def request_close(self):
        """WM_DELETE_WINDOW, the message a window manager sends for a click on the close button."""
        x = _x()
        display = self._open()
        try:
            protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
            delete = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            offered = self._prop(display, self.xid, "WM_PROTOCOLS", "ATOM") or []
            if delete not in offered:
                raise Failure("the window does not take WM_DELETE_WINDOW")
            ev = _XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = self.xid
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = delete
            ev.xclient.data[1] = 0  # CurrentTime
            x.XSendEvent(display, self.xid, 0, 0, ctypes.byref(ev))
            x.XSync(display, 0)
        finally:
            x.XCloseDisplay(display)
        log("window: close requested")


# ---------------------------------------------------------------------------------------------
# The keyring


def stored_session_token():
    done = subprocess.run(["secret-tool", "lookup", "service", APP_ID, "username", "session-token"],
                          capture_output=True, text=True, timeout=15)
    return done.stdout if done.returncode == 0 and done.stdout else None


# ---------------------------------------------------------------------------------------------
# One test run


class Checks:
    """Soft checks: a failed one is reported and the run goes on to show what else holds."""

    def __init__(self):
        self.failed = []

    def that(self, ok, what, detail=""):
        if ok:
            log(f"ok: {what}")
        else:
            text = f"FAILED: {what}" + (f"\n    {detail}" if detail else "")
            log(text)
            self.failed.append(text)
        return ok

    def equal(self, got, want, what):
        return self.that(got == want, what, f"got  {got!r}\n    want {want!r}")


class Run:
    """A test's folder, environment and processes; ends every process it started on exit."""

    def __init__(self, name):
        if len(sys.argv) != 2:
            sys.exit(f"usage: {sys.argv[0]} e2e.json")
        with open(sys.argv[1]) as f:
            self.cfg = json.load(f)
        self.name = name
        self.dir = os.path.join(self.cfg["work"], "runs", name)
        self.procs = []
        self.apps = []
        self.stack = None
        self.check = Checks()

    def __enter__(self):
        for var, why in (("DISPLAY", "a display"),
                         ("DBUS_SESSION_BUS_ADDRESS", "a session bus")):
            if not os.environ.get(var):
                sys.exit(f"{self.name}: needs {why}; ctest -L e2e gives it one, or run it "
                         "under scripts/with-desktop")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.data_home = os.path.join(self.dir, "data")
        os.makedirs(self.data_home)
        self.cache_home = os.path.join(self.dir, "cache")
        os.makedirs(self.cache_home)
        become_subreaper()
        # A test stopped from outside still ends what it started.
        def stop(signum, _frame):
            raise Failure(f"stopped by signal {signum}")
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, stop)
        # The build fixes these ports. A run that just ended may keep them from the stack's
        # start check for a while; a program or stack still running is a failure.
        ports = (urllib.parse.urlsplit(self.cfg["backend_url"]).port,
                 urllib.parse.urlsplit(self.cfg["issuer_url"]).port, OLLAMA_PORT)
        for port in ports:
            if not nobody_listens(port):
                raise Failure(f"something listens on 127.0.0.1:{port}: another run of the "
                              "program or of the stack is going on")
        began = time.monotonic()
        wait_until("the fixed ports to be free of lingering connections",
                   lambda: all(bindable(p) for p in ports), 90, interval=1)
        if time.monotonic() - began > 1:
            log(f"waited {time.monotonic() - began:.0f} s for lingering connections to end")
        log(f"{self.name}: folder {self.dir}")
        return self

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def _default_browser(self):
        """Makes the stand-in browser the desktop's default for web addresses: with a display,
        xdg-open asks the desktop's defaults before it looks at $BROWSER. It is started through
        a launcher that leaves a process behind."""
        config = os.path.join(self.dir, "config")
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(config, exist_ok=True)
        os.makedirs(apps, exist_ok=True)
        entry = "tesselin-e2e-browser.desktop"
        with open(os.path.join(apps, entry), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec={os.path.join(HERE, 'leave_one_behind.sh')} {self.cfg['browser']} %u\n"
                    "NoDisplay=true\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write(f"[Default Applications]\nx-scheme-handler/http={entry}\n"
                    f"x-scheme-handler/https={entry}\n")
        return config

    def app_env(self):
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = self.data_home
        env["XDG_CONFIG_HOME"] = self._default_browser()
        env["XDG_CACHE_HOME"] = self.cache_home
        env["BROWSER"] = self.cfg["browser"]
        env["PATH"] = self.cfg["nvidia_smi_dir"] + os.pathsep + env.get("PATH", "")
        for var in ("GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "OLLAMA_HOST", "OLLAMA_MODELS"):
            env.pop(var, None)
        # The issuer's redirect and the loopback listener must not go through a proxy.
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
        return env

    def tray_folders(self):
        """The tray icon folders (shell-tray-<pid>) where the program keeps them: the user's
        runtime folder, or without one the cache folder."""
        base = os.environ.get("XDG_RUNTIME_DIR") or self.cache_home
        return sorted(n for n in os.listdir(base) if n.startswith("shell-tray-")), base

    def start_stack(self, *extra_args):
        self.stack = Stack(self, self.cfg["backend_url"], self.cfg["issuer_url"], extra_args)
        return self.stack

    def start_app(self, name="app", **kw):
        app = App(self, name, **kw)
        app.wait_page()
        return app

    def artifact(self, name):
        return os.path.join(self.cfg["artifacts"], name)

    def __exit__(self, kind, value, tb):
        if kind is not None and kind is not SystemExit:
            if kind is Failure or issubclass(kind, Failure):
                log(f"FAILED: {value}")
            else:
                log("FAILED with an error:\n" + "".join(traceback.format_exception(kind, value, tb)))
            self.check.failed.append(str(value))
        for app in self.apps:
            if self.check.failed:
                tail = "\n".join(app.stderr_lines()[-40:])
                log(f"last lines of {app.dir}/stderr.log:\n{tail}")
            app.stop()
        if self.stack:
            self.stack.stop()
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
        # Whatever is left below us (orphans of the program's tree) goes too.
        for p in descendants(os.getpid()):
            p.kill()
        time.sleep(0.2)
        reap()
        if self.check.failed:
            log(f"{self.name}: {len(self.check.failed)} check(s) failed; files in {self.dir}")
            sys.exit(1)
        log(f"{self.name}: passed")
        return True
