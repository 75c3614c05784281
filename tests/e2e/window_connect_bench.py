#!/usr/bin/env python3
"""Times connects in the real window, under Xvfb, in a demo environment (bench_window_connect_time.sh
runs it): from the tap on the connect control to the window showing connected, read from the
window's own pixels in the Xvfb framebuffer (the control turns from the connecting screen's
near-white to the connected state's full colour, as scripts/demo-check.sh checks), and to the
tunnel service reporting the tunnel connected.

  window_connect_bench.py DEMO_DIR NETEXTCTL FRAMEBUFFER RUNS LABEL [--reconnect] -- CLIENT [ARGS...]

Each run starts a new client process (its transport health empty, so the environment's first
profile is dialled first) and times its first connect under LABEL; with --reconnect it then
disconnects and times a second connect ("reconnect"). The client's preferences stay between runs,
so the VPN disclosure is accepted once, before the first run. Prints one line per timed connect:
"<label> <window ms> <service ms>".
"""

import os
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_ENV = os.path.join(HERE, "demo_env.sh")


def log(text: str) -> None:
    print(f"window-bench: {text}", file=sys.stderr, flush=True)


class Framebuffer:
    """One pixel of the Xvfb screen file (XWD, 32 bits per pixel), read without a tool."""

    def __init__(self, path: str) -> None:
        self.path = path
        with open(path, "rb") as f:
            header = f.read(100)
        fields = struct.unpack(">25I", header)
        header_size, bits_per_pixel, bytes_per_line, ncolors = fields[0], fields[11], fields[12], fields[19]
        if bits_per_pixel != 32:
            raise SystemExit(f"window-bench: framebuffer has {bits_per_pixel} bits per pixel, not 32")
        self.byte_order = fields[7]  # 0: least significant byte first
        self.data_offset = header_size + ncolors * 12
        self.bytes_per_line = bytes_per_line

    def rgb(self, x: int, y: int) -> tuple:
        with open(self.path, "rb") as f:
            f.seek(self.data_offset + y * self.bytes_per_line + x * 4)
            b = f.read(4)
        if self.byte_order == 0:
            return b[2], b[1], b[0]
        return b[1], b[2], b[3]


def xdotool(*args: str) -> str:
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def service_connected(netextctl: str, socket: str) -> bool:
    status = subprocess.run([netextctl, "--socket", socket, "status"], capture_output=True, text=True).stdout
    return any(line.endswith(" connected") for line in status.splitlines())


def profile_fetches(demo_dir: str) -> int:
    try:
        with open(os.path.join(demo_dir, "logs", "servers.log"), encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if "profiles" in line)
    except OSError:
        return 0


class Window:
    def __init__(self, framebuffer: Framebuffer) -> None:
        found = subprocess.run(
            ["timeout", "120", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Kelvra"],
            capture_output=True, text=True).stdout.split()
        if not found:
            raise SystemExit("window-bench: the window did not open")
        self.id = found[0]
        subprocess.run(["xdotool", "windowmove", "--sync", self.id, "0", "0"], capture_output=True)
        geometry = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", self.id).split())
        x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        self.control = (x + w // 2, y + h * 42 // 100)
        self.probe = (self.control[0] - 60, self.control[1])
        self.disclosure_button = (x + w // 2, y + h - 122)
        self.disclosure_scroll = (x + w // 2, y + h * 60 // 100)
        self.away = (x + w + 40, y + h // 5)
        self.framebuffer = framebuffer

    def shows_connected(self) -> bool:
        red, green, blue = self.framebuffer.rgb(*self.probe)
        return blue > 150 and green < 100

    def tap(self) -> float:
        xdotool("mousemove", "--sync", str(self.control[0]), str(self.control[1]))
        at = time.monotonic()
        xdotool("click", "1")
        xdotool("mousemove", str(self.away[0]), str(self.away[1]))
        return at

    def accept_disclosure(self) -> None:
        time.sleep(1.5)
        xdotool("mousemove", "--sync", str(self.disclosure_scroll[0]), str(self.disclosure_scroll[1]))
        for _ in range(10):
            xdotool("click", "5")
        time.sleep(0.5)
        xdotool("mousemove", "--sync", str(self.disclosure_button[0]), str(self.disclosure_button[1]))
        xdotool("click", "1")


def time_connect(window: Window, netextctl: str, socket: str, tapped: float, limit: float = 60.0) -> tuple:
    """Milliseconds from the tap to the window showing connected and to the service's report."""
    window_ms = service_ms = None
    while time.monotonic() - tapped < limit and (window_ms is None or service_ms is None):
        now = time.monotonic()
        if window_ms is None and window.shows_connected():
            window_ms = (now - tapped) * 1000
        if service_ms is None and service_connected(netextctl, socket):
            service_ms = (time.monotonic() - tapped) * 1000
        time.sleep(0.01)
    if window_ms is None or service_ms is None:
        raise SystemExit(f"window-bench: no connection within {limit:.0f} s (window {window_ms}, service {service_ms})")
    return window_ms, service_ms


def disconnect(window: Window, netextctl: str, socket: str) -> None:
    window.tap()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if not service_connected(netextctl, socket) and not window.shows_connected():
            time.sleep(1.0)  # the disconnected screen settles
            return
        time.sleep(0.05)
    raise SystemExit("window-bench: the disconnect did not finish")


def start_client(demo_dir: str, client: list) -> subprocess.Popen:
    fetches = profile_fetches(demo_dir)
    logfile = open(os.path.join(demo_dir, "logs", "client.log"), "ab")
    process = subprocess.Popen(
        ["bash", DEMO_ENV, "run", demo_dir, "--", "env", "KELVRA_LOG_STDERR=1", "QT_QPA_PLATFORM=xcb", *client],
        stdin=subprocess.DEVNULL, stdout=logfile, stderr=logfile)
    deadline = time.monotonic() + 60
    while profile_fetches(demo_dir) <= fetches:
        if time.monotonic() > deadline or process.poll() is not None:
            raise SystemExit("window-bench: the client did not fetch its profiles")
        time.sleep(0.1)
    return process


def stop_client(process: subprocess.Popen) -> None:
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main() -> None:
    options = sys.argv[1:sys.argv.index("--")]
    client = sys.argv[sys.argv.index("--") + 1:]
    reconnect = "--reconnect" in options
    demo_dir, netextctl, framebuffer_path, runs, label = [o for o in options if o != "--reconnect"]
    env = dict(line.rstrip("\n").split("=", 1) for line in open(os.path.join(demo_dir, "env")) if "=" in line)
    socket = env["KELVRA_NETEXT_SOCKET"]
    framebuffer = Framebuffer(framebuffer_path)

    # Once: the disclosure accepted, so that every timed tap starts the connect itself.
    process = start_client(demo_dir, client)
    window = Window(framebuffer)
    time.sleep(1)
    window.tap()
    window.accept_disclosure()
    time_connect(window, netextctl, socket, time.monotonic())
    disconnect(window, netextctl, socket)
    stop_client(process)

    for run in range(int(runs)):
        process = start_client(demo_dir, client)
        window = Window(framebuffer)
        time.sleep(1)  # the window's first frames and the start-up's last steps
        window_ms, service_ms = time_connect(window, netextctl, socket, window.tap())
        print(f"{label} {window_ms:.0f} {service_ms:.0f}", flush=True)
        log(f"run {run + 1}: {label} window {window_ms:.0f} ms, service {service_ms:.0f} ms")
        disconnect(window, netextctl, socket)
        if reconnect:
            window_ms, service_ms = time_connect(window, netextctl, socket, window.tap())
            print(f"reconnect {window_ms:.0f} {service_ms:.0f}", flush=True)
            log(f"run {run + 1}: reconnect window {window_ms:.0f} ms, service {service_ms:.0f} ms")
            disconnect(window, netextctl, socket)
        stop_client(process)


if __name__ == "__main__":
    main()
