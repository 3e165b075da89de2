#!/usr/bin/python3
"""Smoke test of the real program on a real X server (Xvfb) with a notification area (trayer), driven
through the accessibility bus by the controls' visible texts, as a screen reader would.

Run it inside its own session bus:  dbus-run-session -- /usr/bin/python3 zandrel_smoke.py PROGRAM LOGCAT

The window and the tray icon appear; a second copy is refused with its message, whose button Qt's Chinese
catalogue names "确定"; "启动代理服务" starts the proxy and curl fetches a page from a local origin through
it; closing the window hides it and the process stays; a tray host killed while the window is hidden brings
the window back; a restarted tray host gets the icon again; "退出" in the icon's menu while the window is
hidden asks its question, and "显示主界面" then shows the window again; with the feedback dialog opened from
it, a right click on the icon still opens its menu, "退出" in it shows the one question already open, and
"是" on that question ends the program with status 0 at once, the dialog still open. A second run with its
proxy started ends on SIGTERM with status 0, its listener closed and the signal's line in the saved log (read
with LOGCAT, the log printer). A third run under a window manager (openbox) shows its window closed to the
tray on a double click on the icon; has it minimised round after round and clicks "显示主界面" in the icon's
menu right after each minimising: the window comes back every time; the user leaves the window's workspace
for the other one, and a left click on the icon, "显示主界面" and "退出" (also a second time, with its question
left behind) bring the window or the question where the user is; then closes its window to the tray round
after round and clicks "退出" in the icon's menu right after each hiding: the question comes every time.
Menu items are clicked once the menu is on the screen, as a user sees it, and never clicked twice.
"""

import ctypes
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from gi.repository import GLib

TIMEOUT = 30.0
PAGE = b"zandrel smoke page\n"
TITLE = "zandrel 多级协议代理软件"
EXIT_QUESTION = "退出后将无法提供多级协议代理服务，您确认要退出软件吗？"
# "退出" right after the window hides to the tray: rounds, and how much later the right click comes each round.
HIDING_ROUNDS = 36
HIDING_STEP = 0.002
# "显示主界面" right after the window is minimised: rounds, and when the right click comes after the window
# is unmapped, from the first round's delay on in even steps, over the time the lost focus is reported in.
MINIMISING_ROUNDS = 16
MINIMISING_FIRST = 0.040
MINIMISING_STEP = 0.004
# A double click on the icon: the time between its two clicks, in ms, within Qt's double-click interval.
DOUBLE_CLICK_GAP = 250
# _NET_WM_DESKTOP of a window on every workspace.
ALL_WORKSPACES = 0xFFFFFFFF


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    raise SystemExit(1)


def wait_for(what, probe, timeout=TIMEOUT, period=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(period)
    fail("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class origin_handler(http.server.BaseHTTPRequestHandler):
    """PAGE at /page.txt; the target may come in absolute form, as a proxy passes it on."""

    def do_GET(self):
        found = self.path.endswith("/page.txt")
        body = PAGE if found else b"not found\n"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_origin():
    """A small HTTP origin on loopback."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), origin_handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_x_server(log):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=log, stderr=log)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb did not report its display")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def start_tray_host(log):
    """trayer with its panel mapped; one that ends before its panel shows is started once more, and a failure
    says how trayer ended and what the peers' log holds."""
    for attempt in (1, 2):
        host = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--heighttype", "pixel", "--height", "32"],
                                stdout=log, stderr=log)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and host.poll() is None:
            if '("panel" "trayer")' in top_level_windows():
                return host
            time.sleep(0.2)
        if host.poll() is None:
            host.kill()
            host.wait()
            break
    log.flush()
    with open(log.name, "rb") as f:
        tail = f.read()[-2000:].decode(errors="replace")
    fail("timed out waiting for trayer's panel (trayer's status %s); the peers' log ends with:\n%s"
         % (host.returncode, tail))


def top_level_windows():
    """The X window tree as xwininfo prints it."""
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout


def window_id(title):
    for line in top_level_windows().splitlines():
        m = re.match(r'\s+(0x[0-9a-f]+) "%s":' % re.escape(title), line)
        if m:
            return int(m.group(1), 16)
    return None


def tray_icon_geometry():
    """Centre of the program's icon inside trayer's panel, or None while it is not docked."""
    in_panel = None
    for line in top_level_windows().splitlines():
        indent = len(line) - len(line.lstrip())
        if '("panel" "trayer")' in line:
            in_panel = indent
            continue
        if in_panel is not None and indent <= in_panel:
            in_panel = None
        if in_panel is not None and '("zandrel" "zandrel")' in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = map(int, m.groups())
                return x + w // 2, y + h // 2
    return None


def is_mapped(window):
    info = subprocess.run(["xwininfo", "-id", hex(window)], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info


def on_screen_at(x, y):
    """Whether a window of the program is viewable over the point (x, y) of the screen, as a user sees it."""
    for line in top_level_windows().splitlines():
        m = re.match(r'\s+(0x[0-9a-f]+) "[^"]*": \("zandrel" "zandrel"\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+'
                     r'\s+\+(-?\d+)\+(-?\d+)', line)
        if m:
            w, h, left, top = map(int, m.groups()[1:])
            if left <= x < left + w and top <= y < top + h and is_mapped(int(m.group(1), 16)):
                return True
    return False


def root_property(name):
    """A property of the root window as xprop prints it, empty while it is not set."""
    out = subprocess.run(["xprop", "-root", name], capture_output=True, text=True).stdout
    return "" if "not found" in out or "no such atom" in out else out


def active_window():
    """The window the window manager says has the focus, or None."""
    m = re.search(r"window id # (0x[0-9a-f]+)", root_property("_NET_ACTIVE_WINDOW"))
    return int(m.group(1), 16) if m else None


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(window):
    """What a window manager's close button does: WM_DELETE_WINDOW through WM_PROTOCOLS."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the X display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def program_node(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def all_showing(pid, role, name):
    """The showing controls of the program with this role and visible name. A window that goes away while its
    tree is walked breaks the walk; it is walked again."""
    def match(node):
        try:
            return (node.getRoleName() == role and node.name == name and
                    node.getState().contains(pyatspi.STATE_SHOWING))
        except Exception:
            return False

    for attempt in range(5):
        app = program_node(pid)
        if app is None:
            return []
        try:
            return pyatspi.findAllDescendants(app, match)
        except TypeError:
            time.sleep(0.1)
    fail('the accessibility tree of the program kept changing while looking for %s "%s"' % (role, name))


def find_showing(pid, role, name):
    """The showing control of the program with this role and visible name, or None."""
    found = all_showing(pid, role, name)
    return found[0] if found else None


def named_child(root, role, name):
    def match(node):
        try:
            return node.getRoleName() == role and node.name == name
        except Exception:
            return False

    return pyatspi.findDescendant(root, match)


def open_tray_menu(icon):
    """Right-clicks the tray icon and returns its menu. Qt leaves pop-ups out of the application's
    children, so the menu is taken from the event that shows it."""
    menus = []

    def on_showing(event):
        try:
            if event.detail1 == 1 and event.source.getRoleName() == "popup menu":
                menus.append(event.source)
        except Exception:
            pass

    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "3"], check=True)

    def shown():
        while GLib.MainContext.default().iteration(False):
            pass
        return menus[-1] if menus else None

    menu = wait_for("the tray icon's menu", shown)
    pyatspi.Registry.deregisterEventListener(on_showing, "object:state-changed:showing")
    return menu


def choose_from_tray_menu(icon, item, what="the tray icon's menu"):
    """Opens the tray icon's menu and clicks item in it once the menu is on the screen (Qt says a menu shows
    before the X server maps it), which closes the menu as a user's choice does (the accessibility bus's
    action would leave it open)."""
    menu = open_tray_menu(icon)
    found = wait_for('menu item "%s"' % item, lambda: named_child(menu, "menu item", item))
    x, y = middle_of(found, 'menu item "%s"' % item)
    wait_for(what + " on the screen", lambda: on_screen_at(x, y), period=0.02)
    click_at(x, y)


def middle_of(control, what):
    try:
        box = control.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        fail(what + " has no place on the screen")
    return box.x + box.width // 2, box.y + box.height // 2


def click_at(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def click_on(control, what):
    """Clicks the middle of a control with the mouse, as a user does."""
    click_at(*middle_of(control, what))


def do_action(control, what):
    action = control.queryAction()
    if action.nActions < 1 or not action.doAction(0):
        fail(what + " has no action that works")


def press(pid, role, name):
    control = wait_for('%s "%s"' % (role, name), lambda: find_showing(pid, role, name))
    do_action(control, '%s "%s"' % (role, name))


def refuse_second_copy(program, env, work, log):
    """A second start while the first runs shows its message and ends with status 1 once answered."""
    second = subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=log)
    try:
        text = "软件已经在运行，请勿重复运行多个软件实例！"
        wait_for("the second copy's message", lambda: find_showing(second.pid, "label", text))
        press(second.pid, "push button", "确定")
        status = exit_status(second, "the second copy did not end after its message")
    finally:
        kill_if_running(second)
    if status != 1:
        fail("the second copy ended with status %d" % status)


def enabled(control):
    try:
        return control is not None and control.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def exit_status(process, what):
    """The exit status of process; fails with what when it has not ended within the time-out."""
    try:
        return process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        fail(what)


def kill_if_running(process):
    if process is not None and process.poll() is None:
        process.kill()
        process.wait()


def stop(process):
    """Ends a peer: asked first, killed when it does not end within 5 s."""
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def ended_cleanly(status, stderr_path, port, after):
    """Status 0 and the proxy's listener (on port, unless None) closed, after what the program was told."""
    if status != 0:
        errors = open(stderr_path, "rb").read().decode(errors="replace")
        fail("%s ended the program with status %d:\n%s" % (after, status, errors))
    if port is not None and listening(port):
        fail("the proxy still listens after %s" % after)


def end_on_sigterm(program, logcat, env, work, stderr_path, proxy_port):
    """A run with its proxy started ends on SIGTERM as through "退出": status 0, the listener closed, the log
    saved with the signal's line."""
    zandrel = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.DEVNULL,
                               stderr=open(stderr_path, "wb"))
    try:
        window = wait_for("the main window of the second run", lambda: window_id(TITLE))
        wait_for("the second run's window on screen", lambda: is_mapped(window))
        press(zandrel.pid, "push button", "启动代理服务")
        wait_for('"停止代理服务" enabled',
                 lambda: enabled(find_showing(zandrel.pid, "push button", "停止代理服务")))
        if not listening(proxy_port):
            fail("the second run's proxy does not listen on %d" % proxy_port)
        zandrel.send_signal(signal.SIGTERM)
        status = exit_status(zandrel, "the program did not end on SIGTERM")
    finally:
        kill_if_running(zandrel)
    ended_cleanly(status, stderr_path, proxy_port, "SIGTERM")
    text = subprocess.run([logcat, os.path.join(work, "zandrel", "zandrel.log")], capture_output=True,
                          text=True).stdout
    if 'SIGTERM received: leaving as through "退出"' not in text:
        fail("the saved log lacks the signal's line:\n" + text[-2000:])


def start_window_manager(log):
    """openbox, once it has taken the screen over, with two workspaces and trayer's panel on both."""
    wm = subprocess.Popen(["openbox"], stdout=log, stderr=log)
    wait_for("openbox to manage the screen", lambda: wm.poll() is not None or
             "window id #" in root_property("_NET_SUPPORTING_WM_CHECK"))
    if wm.poll() is not None:
        fail("openbox ended with status %d" % wm.returncode)
    subprocess.run(["xdotool", "set_num_desktops", "2"], check=True)
    panel = wait_for("trayer's panel managed by openbox", lambda: window_id("panel"))
    wait_for("trayer's panel on a workspace", lambda: workspace_of(panel) is not None)
    subprocess.run(["xdotool", "set_desktop_for_window", hex(panel), str(ALL_WORKSPACES)], check=True)
    wait_for("trayer's panel on every workspace", lambda: workspace_of(panel) == ALL_WORKSPACES)
    return wm


def workspace_of(window):
    """The workspace the window manager has the window on (ALL_WORKSPACES: on every one), or None."""
    out = subprocess.run(["xprop", "-id", hex(window), "_NET_WM_DESKTOP"], capture_output=True, text=True).stdout
    m = re.search(r"= (\d+)", out)
    return int(m.group(1)) if m else None


def current_workspace():
    m = re.search(r"= (\d+)", root_property("_NET_CURRENT_DESKTOP"))
    return int(m.group(1)) if m else None


def where_the_user_is(window):
    """Whether the window is on the screen of the workspace the user is on."""
    return is_mapped(window) and workspace_of(window) in (current_workspace(), ALL_WORKSPACES)


def minimise(window):
    """What a window manager's minimise button does: WM_CHANGE_STATE to IconicState."""
    subprocess.run(["xdotool", "windowminimize", hex(window)], check=True)


def show_by_double_click(window, icon):
    """The window closed to the tray comes back on a double click on the icon."""
    request_close(window)
    wait_for("the window closed before the double click", lambda: not is_mapped(window), period=0.02)
    subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "--repeat", "2", "--delay",
                    str(DOUBLE_CLICK_GAP), "1"], check=True)
    wait_for("the window shown by a double click on the icon", lambda: is_mapped(window), period=0.02)


def choose_right_after(window, icon, take_off_screen, gap, item, what):
    """The focused window is taken off the screen (minimised, closed to the tray), and gap seconds after it is
    unmapped item is clicked in the icon's menu, about when the program learns of its window's lost focus."""
    wait_for("the window given the focus by openbox (%s)" % what, lambda: active_window() == window,
             period=0.02)
    take_off_screen(window)
    wait_for("the window off the screen (%s)" % what, lambda: not is_mapped(window), period=0.005)
    time.sleep(gap)
    choose_from_tray_menu(icon, item, "the tray icon's menu (%s)" % what)


def show_right_after_minimising(window, icon):
    """Minimised by the window manager, the window comes back through "显示主界面" clicked in the icon's menu
    right after the minimising, about when the program learns of its lost focus."""
    for n in range(MINIMISING_ROUNDS):
        what = "round %d of 显示主界面 right after minimising" % (n + 1)
        choose_right_after(window, icon, minimise, MINIMISING_FIRST + n * MINIMISING_STEP, "显示主界面", what)
        wait_for("the window shown from the icon's menu (%s)" % what, lambda: is_mapped(window), period=0.02)


def come_where_the_user_is(zandrel, window, icon):
    """The user leaves the workspace of the window (and of the question of "退出", when open) for the other one
    (the icon is on both) and acts there from the icon: what it brings comes where the user is, as the rounds
    say. "否" lets the last question go and a left click on the icon brings the window back."""
    def question_windows():
        found = []
        for line in top_level_windows().splitlines():
            m = re.match(r'\s+(0x[0-9a-f]+) "%s": \("zandrel" "zandrel"\)' % re.escape(TITLE), line)
            if m and int(m.group(1), 16) != window:
                found.append(int(m.group(1), 16))
        return found

    def question_here():
        here = [q for q in question_windows() if where_the_user_is(q)]
        return len(here) == 1 and len(all_showing(zandrel.pid, "label", EXIT_QUESTION)) == 1

    def choose(item):
        return lambda: choose_from_tray_menu(icon, item)

    def ask():
        choose_from_tray_menu(icon, "退出")
        wait_for("the question over the window", question_here, period=0.05)

    def answer_no():
        press(zandrel.pid, "push button", "否")
        wait_for("the question gone", lambda: not find_showing(zandrel.pid, "label", EXIT_QUESTION), period=0.05)

    # What is done before the user leaves, what the user does on the other workspace, what must come there.
    rounds = [
        ("a left click on the icon", None, lambda: click_at(*icon), ["window"]),
        ("显示主界面", None, choose("显示主界面"), ["window"]),
        ("退出 again, its question asked over the window", ask, choose("退出"), ["window", "question"]),
        ("退出, the window left behind", answer_no, choose("退出"), ["question"]),
        ("退出 again, its question left behind", None, choose("退出"), ["question"]),
    ]
    checks = {"window": lambda: where_the_user_is(window), "question": question_here}
    for what, before, act, comes in rounds:
        if before is not None:
            before()
        workspace = 1 - current_workspace()
        subprocess.run(["xdotool", "set_desktop", str(workspace)], check=True)
        wait_for("workspace %d (%s)" % (workspace, what), lambda: current_workspace() == workspace, period=0.02)
        act()
        for name in comes:
            wait_for("the %s where the user is after %s" % (name, what), checks[name], period=0.05)
    answer_no()
    click_at(*icon)
    wait_for("the window shown from the icon", lambda: where_the_user_is(window), period=0.05)


def quit_right_after_hiding(program, env, work, log, stderr_path):
    """Under a window manager, which gives a window the focus when it shows, the window closes to the tray and
    right after it hides "退出" is clicked in the icon's menu: the question comes every round ("否" lets it go
    and a left click on the icon brings the window back). The right click follows the hiding by 0 to 70 ms,
    a little later each round: the program learns of its window's lost focus some time after the window
    hides, about when a quick user's menu opens. "是" in the last round ends the program with status 0."""
    wm = start_window_manager(log)
    zandrel = subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=open(stderr_path, "wb"))
    try:
        window = wait_for("the main window of the third run", lambda: window_id(TITLE))
        icon = wait_for("the tray icon of the third run", tray_icon_geometry)
        wait_for("the third run's window on screen", lambda: is_mapped(window), period=0.02)
        show_by_double_click(window, icon)
        show_right_after_minimising(window, icon)
        come_where_the_user_is(zandrel, window, icon)

        def question():
            return find_showing(zandrel.pid, "label", EXIT_QUESTION)

        for n in range(HIDING_ROUNDS):
            what = "round %d of 退出 right after hiding" % (n + 1)
            choose_right_after(window, icon, request_close, n * HIDING_STEP, "退出", what)
            wait_for("the question of 退出 (%s)" % what, question, period=0.05)
            if n + 1 == HIDING_ROUNDS:
                break
            press(zandrel.pid, "push button", "否")
            wait_for("the question gone (%s)" % what, lambda: not question(), period=0.05)
            click_at(*icon)
            wait_for("the window shown from the icon (%s)" % what, lambda: is_mapped(window), period=0.05)
        press(zandrel.pid, "push button", "是")
        status = exit_status(zandrel, "the program did not end after 退出 and 是 under openbox")
    finally:
        kill_if_running(zandrel)
        stop(wm)
    ended_cleanly(status, stderr_path, None, "退出 and 是 under openbox")


def main():
    if len(sys.argv) != 3:
        fail("usage: zandrel_smoke.py PROGRAM LOGCAT")
    program = sys.argv[1]
    logcat = sys.argv[2]
    work = tempfile.mkdtemp(prefix="zandrel-smoke-")
    log = open(os.path.join(work, "peers.log"), "wb")
    origin = start_origin()
    proxy_port = free_port()
    with open(os.path.join(work, "zandrel.xml"), "w") as f:
        f.write("<zandrel><proxy_service><mode>1</mode><local_protocol>0</local_protocol>"
                "<local_ipaddr>127.0.0.1</local_ipaddr><local_port>%d</local_port>"
                "<remote_protocol>0</remote_protocol><remote_ipaddr>127.0.0.1</remote_ipaddr>"
                "<remote_port>80</remote_port></proxy_service></zandrel>\n" % proxy_port)

    peers = []
    tray_host = None
    zandrel = None
    try:
        xvfb, display = start_x_server(log)
        peers.append(xvfb)
        os.environ["DISPLAY"] = display
        peers.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                      stdout=log, stderr=log))
        tray_host = start_tray_host(log)

        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   XDG_STATE_HOME=work, XDG_RUNTIME_DIR=work, XDG_CONFIG_HOME=work)
        stderr_path = os.path.join(work, "zandrel.stderr")
        zandrel = subprocess.Popen([program], cwd=work, env=env, stdout=log, stderr=open(stderr_path, "wb"))

        window = wait_for("the main window", lambda: window_id(TITLE))
        wait_for("the main window on screen", lambda: is_mapped(window))
        icon = wait_for("the tray icon in trayer's panel", tray_icon_geometry)
        print("window 0x%x, tray icon at %s" % (window, icon))

        refuse_second_copy(program, env, work, log)

        press(zandrel.pid, "push button", "启动代理服务")
        # The page enables "停止代理服务" once both proxy services run (the listener comes up first).
        wait_for('"停止代理服务" enabled', lambda: enabled(find_showing(zandrel.pid, "push button", "停止代理服务")))
        if not listening(proxy_port):
            fail("the proxy does not listen on %d" % proxy_port)
        url = "http://127.0.0.1:%d/page.txt" % origin.server_address[1]
        got = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy_port, url],
                             capture_output=True)
        if got.returncode != 0 or got.stdout != PAGE:
            fail("curl through the proxy: status %d, %r %r" % (got.returncode, got.stdout, got.stderr))

        request_close(window)
        wait_for("the closed window to be hidden", lambda: not is_mapped(window))
        time.sleep(1)
        if zandrel.poll() is not None:
            fail("the program ended when its window closed: status %s" % zandrel.returncode)
        if not listening(proxy_port):
            fail("the proxy stopped when the window closed")

        # The tray host dies while the window is hidden: nothing could bring the window back, so it comes back.
        tray_host.kill()
        tray_host.wait(timeout=TIMEOUT)
        wait_for("the icon gone with its tray host", lambda: tray_icon_geometry() is None)
        wait_for("the hidden window shown again without a tray host", lambda: is_mapped(window))

        # A tray host that starts again gets the icon again, and closing the window hides it again.
        tray_host = start_tray_host(log)
        icon = wait_for("the tray icon in the new tray host", tray_icon_geometry)
        request_close(window)
        wait_for("the closed window to be hidden again", lambda: not is_mapped(window))

        # "退出" while the window is hidden asks its question; "显示主界面" then brings the window back, usable
        # while the question stays open.
        choose_from_tray_menu(icon, "退出")
        wait_for("the question of 退出", lambda: find_showing(zandrel.pid, "label", EXIT_QUESTION))
        choose_from_tray_menu(icon, "显示主界面")
        wait_for("the window shown from the icon's menu", lambda: is_mapped(window))

        # The feedback dialog runs its own loop until it closes (so it is clicked, not pressed through the
        # accessibility bus, whose call would wait for that loop); the icon's menu still opens meanwhile, and
        # "退出" in it shows the question already open instead of a second one.
        feedback = wait_for('push button "反馈问题/建议..."',
                            lambda: find_showing(zandrel.pid, "push button", "反馈问题/建议..."))
        click_on(feedback, 'push button "反馈问题/建议..."')
        wait_for("the feedback dialog", lambda: find_showing(zandrel.pid, "push button", "提交反馈"))
        choose_from_tray_menu(icon, "退出")
        questions = len(all_showing(zandrel.pid, "label", EXIT_QUESTION))
        if questions != 1:
            fail("a second 退出 with its question open shows %d questions" % questions)
        # "是" ends the program at once, the feedback dialog still open.
        press(zandrel.pid, "push button", "是")
        status = exit_status(zandrel, "the program did not end after 退出 and 是 with the feedback dialog open")
        ended_cleanly(status, stderr_path, proxy_port, "退出 and 是")

        end_on_sigterm(program, logcat, env, work, stderr_path, proxy_port)
        quit_right_after_hiding(program, env, work, log, stderr_path)
        print("smoke test passed")
    finally:
        if tray_host is not None:
            peers.append(tray_host)
        kill_if_running(zandrel)
        for peer in reversed(peers):
            stop(peer)
        origin.shutdown()
        log.close()
        if not os.environ.get("ZANDREL_KEEP_TEST_DIRS"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
