#!/usr/bin/python3
"""The real kelp6-monitor on a Wayland compositor, against kelp6-sim.

    scripts/headless-sway tests/wayland/wayland_test.py BUILD_DIR

Run beside a compositor (WAYLAND_DISPLAY and SWAYSOCK set, as scripts/headless-sway does). At
output scale 1 and then 2 it starts the monitor connected to a simulated device and checks: the
Wayland platform plugin is the one in use, the compositor sees a native Wayland window with the
app id org.kelp6.monitor and the title "Monitor KELP-6 (connected)", "Temperature" picked from
the "+" menu with keys typed through the compositor brings the device's answer into the report
text (read back through the accessibility tree, and seen to change on screen), no line of the
desktop shows through the window, and SIGTERM ends the monitor with status 0. At scale 2 it
then opens windows of five more widths and looks for the desktop showing through each.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
APP_ID = "org.kelp6.monitor"
TITLE = "Monitor KELP-6 (connected)"


class Failure(Exception):
    pass


def wait_until(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def swaymsg(*args):
    import json
    out = subprocess.run(["swaymsg", "-r", *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def view_of(pid):
    """The compositor's node for the window of process `pid`, or None."""
    stack = [swaymsg("-t", "get_tree")]
    while stack:
        node = stack.pop()
        if node.get("pid") == pid:
            return node
        stack += node.get("nodes", []) + node.get("floating_nodes", [])
    return None


def screenshot(rect):
    """The pixels of `rect` (layout coordinates) as (width, height, rgb bytes), via grim."""
    geometry = "%d,%d %dx%d" % (rect["x"], rect["y"], rect["width"], rect["height"])
    ppm = subprocess.run(["grim", "-t", "ppm", "-g", geometry, "-"], check=True,
                         capture_output=True).stdout
    fields = ppm.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    return width, height, fields[4][-width * height * 3:]


def desktop_colour():
    """The colour the compositor shows where no window is: the output's bottom-right pixel."""
    output = swaymsg("-t", "get_outputs")[0]["rect"]
    corner = {"x": output["width"] - 1, "y": output["height"] - 1, "width": 1, "height": 1}
    return screenshot(corner)[2][:3]


def stray_lines(shot, colour, run=6):
    """Columns of the window where at least `run` pixels on end show the desktop's colour."""
    width, height, rgb = shot
    found = []
    for x in range(width):
        length = 0
        for y in range(height):
            i = (y * width + x) * 3
            length = length + 1 if rgb[i:i + 3] == colour else 0
            if length >= run:
                found.append(x)
                break
    return found


def type_keys(*steps):
    """Types keys through the compositor's virtual keyboard (wtype), one device for the whole
    sequence: a number is a pause in milliseconds, anything else a key name. It starts with a
    pause, so the window has bound the new keyboard before the first key."""
    args = ["wtype", "-s", "200"]
    for step in steps:
        args += ["-s", str(step)] if isinstance(step, int) else ["-k", step]
    subprocess.run(args, check=True)


class Accessibility:
    """The monitor's widgets as a screen reader sees them, over AT-SPI."""

    def __init__(self):
        import pyatspi
        self.pyatspi = pyatspi

    def app(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            child = desktop.getChildAtIndex(i)
            if child is not None and child.name == APP_ID:
                return child
        return None

    def find(self, role, name=None, description=None):
        app = self.app()
        if app is None:
            return None
        def match(o):
            return (o.getRoleName() == role and (name is None or o.name == name) and
                    (description is None or o.description == description))
        try:
            return self.pyatspi.findDescendant(app, match)
        except Exception:  # the tree changed while it was read
            return None

    def has(self, obj, state):
        return obj is not None and obj.getState().contains(state)


def pick_temperature(a11y, commands, report):
    """Opens the "+" menu from the keyboard and picks its first entry, Temperature; returns the
    first line of the report text once it shows the answer."""
    pa = a11y.pyatspi
    def answered():
        first = report.name.split("\n")[0]
        return first if re.search(r": +23\.4 C$", first) else None
    for _ in range(3):  # keys typed before the window bound the new keyboard are lost
        commands.queryComponent().grabFocus()
        wait_until('focus on the "+" button', lambda: a11y.has(commands, pa.STATE_FOCUSED))
        type_keys("space", 500, "Down", "Return")
        try:
            return wait_until("the temperature in the report text", answered, timeout=4)
        except Failure:
            type_keys("Escape")
    raise Failure("no temperature in the report text after three tries")


def start_monitor(work, tag, port):
    """The monitor, with preferences of its own that name `port`, and the file of its stderr."""
    config = os.path.join(work, "config-%s" % tag)
    os.makedirs(os.path.join(config, APP_ID))
    with open(os.path.join(config, APP_ID, "preferences.conf"), "w") as f:
        f.write("[General]\nPort=%s\n" % port)
    env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=work,
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("DISPLAY", None)
    env.pop("QT_QPA_PLATFORM", None)
    err_path = os.path.join(work, "monitor-%s.err" % tag)
    with open(err_path, "w") as err:
        monitor = subprocess.Popen([os.path.join(BUILD, "kelp6-monitor")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
    return monitor, err_path


def checked(monitor, err_path, check, label):
    """Runs `check`, then ends the monitor with SIGTERM and expects status 0; on a failure,
    kills it and shows what it printed."""
    try:
        check()
    except BaseException:
        monitor.kill()
        monitor.wait()
        sys.stderr.write(open(err_path).read())
        raise
    monitor.send_signal(signal.SIGTERM)
    status = monitor.wait(timeout=10)
    if status != 0:
        raise Failure("%s exit status %d after SIGTERM" % (label, status))


def exercise(scale, work, sim_path):
    swaymsg("output * scale %s" % scale)
    monitor, err_path = start_monitor(work, scale, sim_path)
    label = "wayland-test: scale %s:" % scale
    checked(monitor, err_path, lambda: check_window(monitor, scale, work), label)
    print(label, "SIGTERM ends it with status 0")


def sweep_widths(work, sim_path):
    """At scale 2, windows of five widths (port names one letter longer each time, which the
    port selector shows) leave no line of the desktop showing through."""
    swaymsg("output * scale 2")
    widths = []
    for n in range(1, 6):
        port = os.path.join(work, "tty" + "W" * n)
        os.symlink(os.readlink(sim_path), port)
        monitor, err_path = start_monitor(work, "width%d" % n, port)

        def check():
            wait_until("the title " + TITLE,
                       lambda: (view_of(monitor.pid) or {}).get("name") == TITLE)
            rect = view_of(monitor.pid)["rect"]
            shot = wait_until("a settled window", lambda: settled(rect))
            lines = stray_lines(shot, desktop_colour())
            if lines:
                raise Failure("scale 2, %d wide: stray lines of the desktop's colour at window "
                              "columns %s" % (rect["width"], lines))
            widths.append(rect["width"])
        checked(monitor, err_path, check, "wayland-test: scale 2:")
    print("wayland-test: scale 2: no stray lines in windows %s wide" % widths)


def check_window(monitor, scale, work):
    a11y = Accessibility()
    pa = a11y.pyatspi
    label = "wayland-test: scale %s:" % scale
    view = wait_until("the window", lambda: view_of(monitor.pid))
    plugins = re.findall(r"\S*/platforms/(\S+)\.so", open("/proc/%d/maps" % monitor.pid).read())
    if sorted(set(plugins)) != ["libqwayland-generic"] or view.get("shell") != "xdg_shell":
        raise Failure("not a native Wayland window: plugins %s, shell %s"
                      % (plugins, view.get("shell")))
    print(label, "Wayland platform plugin in use (libqwayland-generic), xdg_shell window")
    if view.get("app_id") != APP_ID:
        raise Failure("app id %r" % view.get("app_id"))
    print(label, "app id", APP_ID)
    wait_until("the title " + TITLE, lambda: (view_of(monitor.pid) or {}).get("name") == TITLE)
    print(label, "title reads", repr(TITLE))

    commands = wait_until('the "+" button, enabled',
                          lambda: (lambda b: b if a11y.has(b, pa.STATE_SENSITIVE) else None)(
                              a11y.find("push button", "Commands")))
    report = wait_until("the report text", lambda: a11y.find("label", description="Device reports"))
    rect = view_of(monitor.pid)["rect"]
    before = screenshot(rect)
    first = pick_temperature(a11y, commands, report)
    print(label, "Temperature picked from the \"+\" menu by keyboard; the report text reads %r"
          % first)
    after = wait_until("the answer on screen",
                       lambda: (lambda s: s if s[2] != before[2] else None)(screenshot(rect)))
    shot_path = os.path.join(BUILD, "wayland-scale%s.ppm" % scale)
    with open(shot_path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (after[0], after[1]) + after[2])
    print(label, "the answer changed the window on screen (%s)" % shot_path)

    # The "+" button and the report text have repainted by themselves: look for the desktop
    # showing through the window.
    colour = desktop_colour()
    shot = wait_until("a settled window", lambda: settled(rect))
    lines = stray_lines(shot, colour)
    if lines:
        raise Failure("stray lines of the desktop's colour %s at window columns %s"
                      % (tuple(colour), lines))
    print(label, "no stray lines (%dx%d pixels checked)" % (shot[0], shot[1]))


def settled(rect):
    """A screenshot equal to the one taken just before it, or None."""
    first = screenshot(rect)
    time.sleep(0.05)
    second = screenshot(rect)
    return second if first == second else None


def main():
    for tool in ("swaymsg", "grim", "wtype"):
        if not shutil.which(tool):
            raise Failure(tool + " is not installed (scripts/setup installs it)")
    if not os.environ.get("SWAYSOCK") or not os.environ.get("WAYLAND_DISPLAY"):
        raise Failure("run it beside a compositor: scripts/headless-sway " + " ".join(sys.argv))
    work = tempfile.mkdtemp(prefix="kelp6.")
    # A session bus of the test's own; the accessibility services it starts keep their sockets
    # in the test's runtime folder and end with it.
    os.environ["XDG_RUNTIME_DIR"] = work
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sim = None
    try:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        # Asking for the accessible applications starts the accessibility bus, before the
        # monitor, so that the monitor's bridge finds it at once.
        Accessibility().app()
        sim_path = os.path.join(work, "ttyKELP")
        sim = subprocess.Popen([os.path.join(BUILD, "kelp6-sim"), "--link", sim_path],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the simulated device", lambda: os.path.exists(sim_path), 10)
        for scale in (1, 2):
            exercise(scale, work, sim_path)
        sweep_widths(work, sim_path)
    finally:
        if sim:
            sim.terminate()
            sim.wait()
        bus.terminate()
        bus.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("wayland-test: passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("wayland-test: FAILED:", e)
        sys.exit(1)
