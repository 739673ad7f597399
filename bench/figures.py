#!/usr/bin/env python3
"""How steady the shown figures are: ten downloads of one file from a rate-capped server, each
through `wendaro-dev download --progress`, all at once, and aria2c fetching the same file
beside them. Each second, for FIGURES_SECONDS (30) seconds after a FIGURES_WARMUP (6) s start,
the latest rate and time left each download reported are taken, as a row of the list would show
them then, and aria2c's own printed speed (its one-second summary).

Printed, per tool: the spread between the ten rows at one moment ((max - min) / mean, median
and worst over the seconds), the change of a row from one second to the next (|r(t) - r(t-1)| /
mean, median, 95th percentile and worst), the time left's jumps (|eta(t) - (eta(t-1) - 1 s)| /
eta(t), the same figures) and the largest gap between a download's rate and the sum of its
networks' rates.

Scenarios (FIGURES_SCENARIOS, "server limit"):
  server  nginx caps each connection at FIGURES_CAP (256k) with limit_rate, sending at most
          16 KiB at a time (sendfile_max_chunk; with its default of 2 MiB a capped connection
          sends in bursts, and the input itself is not steady); every download runs
          FIGURES_CONNECTIONS (4) connections, aria2c -x and -s as many.
  limit   the server is open and each download runs under its own limit (`--limit`,
          FIGURES_LIMIT, 2000000 B/s); aria2c under --max-download-limit of the same.
Everything stays on 127.0.0.1; nginx is stopped and the work folder removed at the end.
Options: WENDARO_BUILD_DIR (build), FIGURES_DOWNLOADS (10).
"""
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("WENDARO_BUILD_DIR", "build"))
SECONDS = int(os.environ.get("FIGURES_SECONDS", "30"))
WARMUP = float(os.environ.get("FIGURES_WARMUP", "6"))
DOWNLOADS = int(os.environ.get("FIGURES_DOWNLOADS", "10"))
CAP = os.environ.get("FIGURES_CAP", "256k")
CONNECTIONS = int(os.environ.get("FIGURES_CONNECTIONS", "4"))
LIMIT = int(os.environ.get("FIGURES_LIMIT", "2000000"))
SCENARIOS = os.environ.get("FIGURES_SCENARIOS", "server limit").split()
UNITS = {"": 1, "K": 1 << 10, "Ki": 1 << 10, "M": 1 << 20, "Mi": 1 << 20, "G": 1 << 30, "Gi": 1 << 30}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def size_bytes(text):
    m = re.fullmatch(r"(\d+)([kmg]?)", text.lower())
    return int(m.group(1)) * {"": 1, "k": 1024, "m": 1 << 20, "g": 1 << 30}[m.group(2)]


def start_nginx(work, cap):
    open_port, capped_port = free_port(), free_port()
    conf = os.path.join(work, "nginx.conf")
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    user = "user nobody nogroup;" if os.getuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""worker_processes 2; daemon off; pid {work}/nginx.pid; error_log {work}/logs/error.log warn;
{user}
events {{ worker_connections 1024; }}
http {{
  access_log off; sendfile on; default_type application/octet-stream;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  server {{ listen 127.0.0.1:{open_port}; root {work}/www; }}
  server {{ listen 127.0.0.1:{capped_port}; root {work}/www; limit_rate {cap}; sendfile_max_chunk 16k; }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", work, "-c", conf])
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", capped_port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.1)
    return proc, open_port, capped_port


class Row:
    """One download's reports: (monotonic time, rate, eta or None, sum of its networks' rates,
    bytes done, connections)."""

    def __init__(self, argv):
        self.reports = []
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            try:
                s = json.loads(line)
            except ValueError:
                continue
            if isinstance(s, dict):
                s = s.get("snapshot") or {}
            if not isinstance(s, dict) or s.get("phase") != "downloading":
                continue
            routes = sum(r.get("rate") or 0 for r in s.get("routes", []))
            self.reports.append((time.monotonic(), s.get("rate") or 0.0, s.get("eta_secs"), routes, s.get("done"),
                                 s.get("connections")))

    def at(self, t):
        last = None
        for r in self.reports:
            if r[0] > t:
                break
            last = r
        return last


class Aria:
    """aria2c's one-second summaries: (monotonic time, printed speed in bytes/s, eta or None)."""

    LINE = re.compile(r"DL:([\d.]+)([KMG]i)?B(?:.*?ETA:((?:\d+h)?(?:\d+m)?(?:\d+s)?))?")

    def __init__(self, argv):
        self.reports = []
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    @staticmethod
    def seconds(text):
        if not text:
            return None
        total = 0
        for n, unit in re.findall(r"(\d+)([hms])", text):
            total += int(n) * {"h": 3600, "m": 60, "s": 1}[unit]
        return float(total)

    def read(self):
        for line in self.proc.stdout:
            m = self.LINE.search(line)
            if m:
                rate = float(m.group(1)) * UNITS[m.group(2) or ""]
                self.reports.append((time.monotonic(), rate, self.seconds(m.group(3)), None, None, None))

    at = Row.at


def quantiles(values):
    if not values:
        return "-"
    v = sorted(values)
    p95 = v[min(len(v) - 1, int(0.95 * len(v)))]
    return f"median {100 * statistics.median(v):5.1f}%  p95 {100 * p95:5.1f}%  worst {100 * v[-1]:5.1f}%"


def second_changes(series):
    out = []
    for a, b in zip(series, series[1:]):
        mean = statistics.mean(series)
        if mean > 0:
            out.append(abs(b - a) / mean)
    return out


def eta_jumps(series):
    out = []
    for a, b in zip(series, series[1:]):
        if a is not None and b is not None and b > 10:
            out.append(abs(b - (a - 1.0)) / b)
    return out


def report(name, rows, start):
    times = [start + WARMUP + k for k in range(SECONDS + 1)]
    samples = [[row.at(t) for t in times] for row in rows]
    rates = [[s[1] if s else 0.0 for s in row] for row in samples]
    etas = [[s[2] if s else None for s in row] for row in samples]
    print(f"  {name}: {len(rows)} row(s), mean shown rate {statistics.mean(sum(rates, [])) / 1048576:.2f} MiB/s")
    if len(rows) > 1:
        spread = []
        for k in range(len(times)):
            col = [r[k] for r in rates]
            if statistics.mean(col) > 0:
                spread.append((max(col) - min(col)) / statistics.mean(col))
        print(f"    between rows at one moment:  {quantiles(spread)}")
        eta_spread = []
        for k in range(len(times)):
            col = [e[k] for e in etas if e[k] is not None]
            if len(col) == len(rows) and statistics.mean(col) > 0:
                eta_spread.append((max(col) - min(col)) / statistics.mean(col))
        print(f"    time left between rows:      {quantiles(eta_spread)}")
    print(f"    rate, second to second:      {quantiles(sum((second_changes(r) for r in rates), []))}")
    print(f"    time left, second to second: {quantiles(sum((eta_jumps(e) for e in etas), []))}")
    gaps = [abs(s[3] - s[1]) / s[1] for row in samples for s in row if s and s[3] is not None and s[1] > 0]
    if gaps:
        print(f"    networks' sum against the rate, worst gap: {100 * max(gaps):.2e}%")
    # What each row really moved over the 5 s before each moment, against what it showed then:
    # tells figures that differ because the downloads do (their connections, say) from noise.
    moved, conns = [], []
    for row in rows:
        for t in times:
            now, then = row.at(t), row.at(t - 5)
            if now and then and now[4] is not None and then[4] is not None and now[0] > then[0]:
                real = (now[4] - then[4]) / (now[0] - then[0])
                if real > 0:
                    moved.append(abs(now[1] - real) / real)
                conns.append(now[5])
    if moved:
        print(f"    shown against moved in 5 s:  {quantiles(moved)}")
        print(f"    connections per row: {min(conns)} to {max(conns)}")


def run(scenario, work, open_port, capped_port, mib):
    dev = os.path.join(BUILD, "tools", "wendaro-dev", "wendaro-dev")
    port = capped_port if scenario == "server" else open_port
    url = f"http://127.0.0.1:{port}/f.bin"
    extra = [] if scenario == "server" else ["--limit", str(LIMIT)]
    aria_extra = [] if scenario == "server" else [f"--max-download-limit={LIMIT}"]
    rows = []
    start = time.monotonic()
    for i in range(DOWNLOADS):
        out = os.path.join(work, "out", f"w{i}")
        os.makedirs(out)
        rows.append(Row([dev, "download", url, "--dir", out, "--progress", "--connections", str(CONNECTIONS)] + extra))
    aria_out = os.path.join(work, "out", "aria")
    os.makedirs(aria_out)
    aria = Aria(["aria2c", "-x", str(CONNECTIONS), "-s", str(CONNECTIONS), "-k1M", "--file-allocation=none",
                 "--summary-interval=1", "--show-console-readout=false", "--console-log-level=error",
                 "--allow-overwrite=true", "-d", aria_out, url] + aria_extra)
    time.sleep(WARMUP + SECONDS + 1.5)
    for p in [r.proc for r in rows] + [aria.proc]:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
        p.wait()
    finished = sum(1 for r in rows if r.proc.returncode == 0)
    print(f"{scenario}: {mib} MiB file, {CONNECTIONS} connections each"
          + (f", nginx limit_rate {CAP} per connection" if scenario == "server" else f", limit {LIMIT} B/s each")
          + (f"; {finished} download(s) ended early, figures cut short" if finished else ""))
    report("wendaro", rows, start)
    report("aria2c", [aria], start)
    shutil.rmtree(os.path.join(work, "out"))
    os.makedirs(os.path.join(work, "out"))


def main():
    for tool in ("aria2c",):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/packages/bench-peers.txt lists it)")
    build_type = os.environ.get("CMAKE_BUILD_TYPE", "RelWithDebInfo")
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", f"-DCMAKE_BUILD_TYPE={build_type}", "-DWENDARO_TESTS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "wendaro-dev"], check=True, stdout=subprocess.DEVNULL)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"machine: {os.cpu_count()} cores, load average {load} at the start")
    work = tempfile.mkdtemp(prefix="wendaro-figures.")
    nginx = None
    try:
        os.makedirs(os.path.join(work, "www"))
        os.makedirs(os.path.join(work, "out"))
        os.makedirs(os.path.join(work, "tmp"))
        os.chmod(work, 0o755)
        os.chmod(os.path.join(work, "www"), 0o755)
        # Big enough that no download ends within the measured time.
        per_second = max(size_bytes(CAP) * CONNECTIONS, LIMIT)
        mib = (int(per_second * (WARMUP + SECONDS + 10)) >> 20) + 1
        with open(os.path.join(work, "www", "f.bin"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        os.chmod(os.path.join(work, "www", "f.bin"), 0o644)
        nginx, open_port, capped_port = start_nginx(work, CAP)
        for scenario in SCENARIOS:
            run(scenario, work, open_port, capped_port, mib)
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
