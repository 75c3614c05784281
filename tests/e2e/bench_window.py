#!/usr/bin/env python3
"""The window benchmark's driver, inside the demo's client namespace (bench_window.sh starts it).

Starts its own Xvfb, then the real host against the demo:
  1. cold starts: the host started afresh STARTS times; each time, from the start to the home
     screen settled (the last change of the window's pixels before two quiet seconds);
  2. SESSIONS sessions: RSS after start; frames per second and CPU of the idle window
     disconnected (WINDOW seconds); connect as a person would; RSS after the connect; frames
     and CPU of the idle connected window (WINDOW seconds); a visit of every screen reachable
     from the tab bar and Settings; RSS after it.
Frames come from the host itself (KELVRA_FRAME_LOG: one line per frame shown), CPU from
/proc/PID/stat (100 % = one core), memory from /proc/PID/smaps_rollup.

  bench_window.py BUILD NETEXTCTL [--sessions N] [--starts N] [--window SECONDS] [--shots DIR]
                  [--nice LEVEL]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

WIDTH, HEIGHT = 420, 760
TICKS = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"bench_window: {text}", file=sys.stderr, flush=True)


class Framebuffer:
    """Xvfb's screen as an XWD file (-fbdir); only the window's rectangle at (0, 0) is read."""

    def __init__(self, path):
        self.path = path

    def _layout(self, data):
        header = struct.unpack(">25I", data[:100])
        header_size, bits_per_pixel, bytes_per_line, ncolours = header[0], header[11], header[12], header[19]
        return header_size + ncolours * 12, bytes_per_line, bits_per_pixel // 8

    def window_bytes(self):
        with open(self.path, "rb") as f:
            data = f.read()
        offset, stride, depth = self._layout(data)
        rows = [data[offset + y * stride: offset + y * stride + WIDTH * depth] for y in range(HEIGHT)]
        return b"".join(rows)

    def checksum(self):
        return zlib.crc32(self.window_bytes())

    def pixel(self, x, y):
        with open(self.path, "rb") as f:
            data = f.read()
        offset, stride, depth = self._layout(data)
        at = offset + y * stride + x * depth
        blue, green, red = data[at], data[at + 1], data[at + 2]
        return red, green, blue

    def save_png(self, path):
        ppm = b"P6 %d %d 255\n" % (WIDTH, HEIGHT)
        raw = self.window_bytes()
        pixels = bytearray()
        for i in range(0, len(raw), 4):
            pixels += bytes((raw[i + 2], raw[i + 1], raw[i]))
        png = subprocess.run(["pnmtopng"], input=ppm + bytes(pixels), capture_output=True, check=True).stdout
        with open(path, "wb") as f:
            f.write(png)


def at_priority(nice):
    """A start-up hook that runs a child at the given nice level (0: as this process)."""
    return (lambda: os.setpriority(os.PRIO_PROCESS, 0, nice)) if nice else None


def start_xvfb(fbdir, nice):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH + 60}x{HEIGHT + 40}x24",
         "-fbdir", fbdir, "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=at_priority(nice))
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        display = pipe.readline().strip()
    if not display:
        raise SystemExit("bench_window: Xvfb did not start")
    return xvfb, f":{display}"


class Host:
    def __init__(self, build, display, frame_log, log_path, nice):
        self.frame_log = frame_log
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", KELVRA_FRAME_LOG=frame_log)
        self.log = open(log_path, "ab")
        self.started = time.time_ns()
        self.process = subprocess.Popen([os.path.join(build, "linux/runner/kelvra")], env=env,
                                        stdout=self.log, stderr=self.log, preexec_fn=at_priority(nice))
        self.pid = self.process.pid

    def frames(self):
        try:
            with open(self.frame_log) as f:
                return [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def rss_mb(self):
        with open(f"/proc/{self.pid}/smaps_rollup") as f:
            match = re.search(r"^Rss:\s+(\d+) kB", f.read(), re.M)
        return int(match.group(1)) / 1024

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def wait_settled(framebuffer, host, quiet=2.0, limit=30.0):
    """Milliseconds from the host's start to the last change of the window before `quiet` s."""
    last = framebuffer.checksum()  # the screen without the window
    last_change = None
    while True:
        now = time.time_ns()
        if (now - host.started) / 1e9 > limit:
            raise SystemExit("bench_window: the window never settled")
        try:
            checksum = framebuffer.checksum()
        except (OSError, struct.error, IndexError):
            checksum = None
        if checksum != last:
            last = checksum
            last_change = now
        elif last_change is not None and (now - last_change) / 1e9 >= quiet and host.frames():
            return (last_change - host.started) / 1e6
        time.sleep(0.004)


def xdotool(display, *args):
    subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=display), check=True,
                   stdout=subprocess.DEVNULL)


def click(display, x, y):
    xdotool(display, "mousemove", "--sync", x, y, "click", "1")


def idle_figures(host, display, seconds):
    """Frames per second and CPU (% of a core) over `seconds` with nothing touched."""
    xdotool(display, "mousemove", WIDTH + 40, HEIGHT + 20)  # the pointer out of the window
    time.sleep(2)
    before_frames = len(host.frames())
    before_cpu = host.cpu_seconds()
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    frames = len(host.frames()) - before_frames
    return frames / elapsed, 100 * (host.cpu_seconds() - before_cpu) / elapsed


def tunnel_connected(netextctl):
    status = subprocess.run([netextctl, "--socket", os.environ["KELVRA_NETEXT_SOCKET"], "status"],
                            capture_output=True, text=True).stdout
    return re.search(r" connected$", status, re.M) is not None


def connect(display, framebuffer, netextctl):
    """Connect as demo-check.sh does: the control, the disclosure (when it comes), the wait."""
    centre = WIDTH // 2
    click(display, centre, HEIGHT * 42 // 100)
    time.sleep(1.5)
    xdotool(display, "mousemove", "--sync", centre, HEIGHT * 60 // 100)
    for _ in range(10):
        xdotool(display, "click", "5")
    time.sleep(0.5)
    click(display, centre, HEIGHT - 122)
    deadline = time.monotonic() + 90
    while not tunnel_connected(netextctl):
        if time.monotonic() > deadline:
            raise SystemExit("bench_window: the tunnel did not come up")
        time.sleep(0.1)
    # The window shows connected once the control turns to the connected state's colour.
    while True:
        red, green, blue = framebuffer.pixel(centre - 60, HEIGHT * 42 // 100)
        if blue > 150 and green < 100:
            return
        if time.monotonic() > deadline:
            raise SystemExit("bench_window: the window did not show connected")
        time.sleep(0.2)


def disconnect(display, netextctl):
    """The connected control's tap disconnects; the next session starts disconnected."""
    click(display, WIDTH // 2, HEIGHT * 42 // 100)
    deadline = time.monotonic() + 30
    while tunnel_connected(netextctl):
        if time.monotonic() > deadline:
            raise SystemExit("bench_window: the tunnel did not go down")
        time.sleep(0.1)


# Every screen the tab bar and Settings lead to: (name, the tap that opens it, the taps that
# leave it). Settings stays open while its own screens are visited, then closes.
CLOSE = (WIDTH - 28, 36)
BACK = (40, 36)
VISITS = [
    ("server list", (WIDTH // 2, HEIGHT - 30), [CLOSE]),
    ("settings", (WIDTH * 5 // 6, HEIGHT - 30), []),
    ("share my internet", (WIDTH // 2, 352), [BACK]),
    ("privacy check", (WIDTH // 2, 463), [BACK]),
    ("settings again", None, [CLOSE]),
]


def visit_every_screen(display, framebuffer, shots):
    for name, there, leave in VISITS:
        if there:
            click(display, *there)
            time.sleep(1.5)
        if shots:
            framebuffer.save_png(os.path.join(shots, f"visit-{name.replace(' ', '-')}.png"))
        for x, y in leave:
            click(display, x, y)
            time.sleep(1.0)
    if shots:
        framebuffer.save_png(os.path.join(shots, "visit-home-again.png"))


def spread(values, unit="", digits=1):
    if not values:
        return "-"
    fmt = f"{{:.{digits}f}}"
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values))) + unit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("netextctl")
    parser.add_argument("--sessions", type=int, default=3)
    parser.add_argument("--starts", type=int, default=7)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--shots", default="")
    # On a shared machine, a negative nice level for the host and its X server stands in for a
    # quiet machine (the other load still shares the caches and memory bandwidth).
    parser.add_argument("--nice", type=int, default=0)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kelvra-bench-window.")
    xvfb, display = start_xvfb(work, options.nice)
    framebuffer = Framebuffer(os.path.join(work, "Xvfb_screen0"))
    log_path = os.path.join(work, "client.log")
    results = {key: [] for key in ("start", "first frame", "start cpu", "rss start", "fps off", "cpu off",
                                   "rss connected", "fps on", "cpu on", "rss visited")}
    try:
        for run in range(options.starts):
            frame_log = os.path.join(work, f"frames-start-{run}")
            host = Host(options.build, display, frame_log, log_path, options.nice)

            def record_idle(state, shot):
                """The idle frame rate and CPU share in this connection state, and its screenshot."""
                fps, cpu = idle_figures(host, display, options.window)
                results["fps " + state].append(fps)
                results["cpu " + state].append(cpu)
                if options.shots:
                    framebuffer.save_png(os.path.join(options.shots, shot))

            try:
                results["start"].append(wait_settled(framebuffer, host))
                results["first frame"].append((host.frames()[0] - host.started) / 1e6)
                # The host's own work until then (it is idle once settled), which a busy
                # machine does not stretch as it stretches the wall-clock time.
                results["start cpu"].append(1000 * host.cpu_seconds())
            finally:
                host.stop()
            say(f"cold start {run + 1}: home screen settled at {results['start'][-1]:.0f} ms")
        for session in range(options.sessions):
            frame_log = os.path.join(work, f"frames-session-{session}")
            host = Host(options.build, display, frame_log, log_path, options.nice)
            try:
                wait_settled(framebuffer, host)
                results["rss start"].append(host.rss_mb())
                record_idle("off", "home-disconnected.png")
                connect(display, framebuffer, options.netextctl)
                time.sleep(2)
                results["rss connected"].append(host.rss_mb())
                record_idle("on", "home-connected.png")
                visit_every_screen(display, framebuffer, options.shots)
                results["rss visited"].append(host.rss_mb())
                disconnect(display, options.netextctl)
            finally:
                host.stop()
            say(f"session {session + 1}: " + ", ".join(f"{k} {v[-1]:.1f}" for k, v in results.items() if v))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores")
    print(f"{'figure':<44}{'min/median/max':<22}goal")
    rows = [
        ("cold start to the home screen settled (ms)", spread(results["start"], digits=0), "< 600 median"),
        ("  first frame (ms)", spread(results["first frame"], digits=0), ""),
        ("  CPU time of the host until settled (ms)", spread(results["start cpu"], digits=0), ""),
        ("idle disconnected: frames per second", spread(results["fps off"], digits=2), "0"),
        ("idle disconnected: CPU (% of a core)", spread(results["cpu off"], digits=2), "< 1"),
        ("idle connected: frames per second", spread(results["fps on"], digits=2), "about 1"),
        ("idle connected: CPU (% of a core)", spread(results["cpu on"], digits=2), "< 3"),
        ("RSS after start (MB)", spread(results["rss start"]), "< 100"),
        ("RSS after a connect (MB)", spread(results["rss connected"]), "< 100"),
        ("RSS after every screen (MB)", spread(results["rss visited"]), "< 100"),
    ]
    for name, value, goal in rows:
        print(f"{name:<44}{value:<22}{goal}")


if __name__ == "__main__":
    main()
