#!/usr/bin/python3
"""Bench of the plugin's registration path, through the real DLL and host
against the stand-in service over HTTPS. Prints BENCH lines; every figure is
the median of 7 rounds with its min and max ("median (min-max)"), the rounds
alternating the plugin and its peers.

  start to stored   PluginInitialize to the document stored by the service
                    (the service's own time stamp), one fresh host process
                    per round, against the HTTP client's first 1 KB POST in a
                    fresh process (registration_post_bench.exe), and the
                    difference within each round: the plugin's own share
  companions        loading and initialising the three companion stand-ins
                    in a fresh process: part of the share, not the plugin's code
  root import       the platform's one-time import of trusted roots, timed
                    on its own in a fresh process before its first POST
  later POSTs       a new TCP+TLS connection, and a pooled one (information)
  start phases      where the plugin's own share goes, from its log records
  stop to return    PluginStop to PluginMain returning while the upload hangs
  idle CPU          host CPU time per 2 s window with the plugin waiting

    kivo_bench.py BIN_DIR SOURCE_DIR        (WINEPREFIX set, wineserver running)
"""

import datetime
import os
import re
import statistics
import subprocess
import sys
import time

import kivo_e2e as e2e

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")
ROUNDS = 7
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[[0-9A-Fa-f.]+\] +\*?[A-Z]: (.*)$")
LOG_ZONE = re.compile(r"LOGGING STARTED.*\(UTC([+-])(\d+):(\d\d)")

# (phase, record that ends it); each starts at the record before.
PHASES = [
    ("PluginInitialize call to logging started", "***  LOGGING STARTED  ***"),
    ("logging started to agent constructed (companions, customization, agent)", "Kivo::Kivo: User-Agent:"),
    ("agent constructed to first attempt running", "TessalineKivoPlugin::PluginMain: Running"),
    ("BuildDocument and change check", "Kivo::GetKivoServiceInfo: Getting Kivo service information"),
    ("service information and request set-up", "Kivo::SendDeviceData: Sending device data"),
    ("POST until the service stored the document", None),
]


def spread(values):
    return statistics.median(values), min(values), max(values)


def bench_line(figure, values, unit, peer, peer_values, target):
    value, low, high = spread(values)
    peer_value, peer_low, peer_high = spread(peer_values) if peer_values else (0.0, 0.0, 0.0)
    ratio = value / peer_value if peer_value else 0.0
    peer_text = "%.1f (%.1f-%.1f)" % (peer_value, peer_low, peer_high) if peer_values else "%.1f" % peer_value
    print("BENCH|%s|%.1f (%.1f-%.1f)|%s|%s|%s|%.3f|%s" % (figure, value, low, high, unit, peer, peer_text, ratio,
                                                       target), flush=True)


def limit_line(figure, values, unit, limit_name, limit, target):
    value, low, high = spread(values)
    print("BENCH|%s|%.1f (%.1f-%.1f)|%s|%s|%.1f|%.3f|%s" % (figure, value, low, high, unit, limit_name, limit,
                                                         value / limit, target), flush=True)


COMPANIONS = ("nv_zel_client_auth_32.dll", "zel_proxy_resolver_32.dll", "nv_customization_32.dll")


def peer_post(run, option=None):
    env = dict(os.environ, KIVO_BENCH_URL="https://127.0.0.1:%d/devices/?token=%s" % (run.port, e2e.TOKEN),
               KIVO_BENCH_HEADER="X-Kivo-Auth=" + e2e.HEADER_VALUE, KIVO_STANDINS_KEY=run.standins_key,
               KIVO_BENCH_COMPANIONS=";".join(e2e.winpath(os.path.join(run.bin_dir, name)) for name in COMPANIONS))
    result = subprocess.run(["unshare", "-m", "sh", "-c",
                             'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', run.bundle,
                             "wine", os.path.join(run.bin_dir, "registration_post_bench.exe"),
                             *([option] if option else [])],
                            capture_output=True, text=True, env=env, timeout=120)
    figures = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if parts and parts[0].endswith("_MS"):
            figures[parts[0]] = [float(p) for p in parts[1:]]
    if result.returncode != 0 or "POST_COLD_MS" not in figures:
        raise RuntimeError("peer bench failed: " + result.stdout)
    return figures


def log_time(stamp, zone_minutes):
    local = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return local.timestamp() - zone_minutes * 60


def start_to_stored(run):
    """(ms from PluginInitialize to stored, [ms per phase]) of one fresh host process."""
    run.control("POST", "/reset")
    wall_minus_perf = time.time() - time.perf_counter()
    run.start_host()
    started, _ = run.wait_for_line("HosterPluginCreateContext: done")
    started_wall = started + wall_minus_perf
    documents = run.wait_for("the document", run.documents)
    stored_wall = datetime.datetime.fromisoformat(documents[0]["time"]).timestamp()
    run.stop_host()
    text = run.log_text()[0]
    zone = LOG_ZONE.findall(text)[-1]  # the records' time zone, from this run's header
    zone_minutes = (1 if zone[0] == "+" else -1) * (int(zone[1]) * 60 + int(zone[2]))
    stamps = {}
    for line in text.splitlines():
        match = LOG_LINE.match(line.rstrip("\r"))
        if match:
            for _, marker in PHASES:
                if marker and match.group(2).startswith(marker):
                    stamps[marker] = log_time(match.group(1), zone_minutes)  # the last run's record wins
    points = [started_wall] + [stamps[marker] for _, marker in PHASES[:-1]] + [stored_wall]
    phases = [(b - a) * 1000.0 for a, b in zip(points, points[1:])]
    return (stored_wall - started_wall) * 1000.0, phases


def stop_to_return_ms(run):
    run.control("POST", "/reset")
    run.control("POST", "/script", b"hang")
    run.start_host()
    run.wait_for("the hanging upload", lambda: run.requests())
    time.sleep(0.2)
    stopped = time.perf_counter()
    run.send("stop")
    returned, _ = run.wait_for_line("PluginMain: ")
    run.control("POST", "/release")
    run.stop_host()
    return (returned - stopped) * 1000.0


def windows_process(pid):
    # unshare and sh exec the next program, so the Windows process keeps the
    # pid; fall back to a child whose command line names the host.
    candidates = [pid] + [int(p) for p in os.listdir("/proc") if p.isdigit()]
    for candidate in candidates:
        try:
            with open("/proc/%d/cmdline" % candidate, "rb") as f:
                if b"tessaline-host.exe" in f.read():
                    with open("/proc/%d/stat" % candidate) as s:
                        if candidate == pid or int(s.read().rsplit(")", 1)[1].split()[1]) == pid:
                            return candidate
        except OSError:
            continue
    return pid


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def idle_cpu_ms(run, windows, seconds):
    run.control("POST", "/reset")
    run.start_host()
    run.wait_for("the first document", lambda: run.documents())
    run.send("network 0")
    time.sleep(2.0)  # let the first attempt's traces settle
    pid = windows_process(run.host.pid)
    samples = []
    for _ in range(windows):
        before = cpu_ms(pid)
        time.sleep(seconds)
        samples.append(cpu_ms(pid) - before)
    run.stop_host()
    return samples


def main():
    run = e2e.KivoRun(sys.argv[1], sys.argv[2])
    try:
        stored, phases, cold, root, after_root, fresh, pooled, own = [], [], [], [], [], [], [], []
        companions = []
        for round_ in range(ROUNDS):
            # Alternate which side runs first in a round.
            steps = ["plugin", "peer", "peer-root"]
            if round_ % 2:
                steps.reverse()
            for step in steps:
                if step == "plugin":
                    total, parts = start_to_stored(run)
                    stored.append(total)
                    phases.append(parts)
                elif step == "peer":
                    figures = peer_post(run, "--load-companions")
                    companions.append(figures["COMPANIONS_MS"][0])
                    cold.append(figures["POST_COLD_MS"][0])
                    fresh.append(figures["POST_NEW_CONNECTION_MS"][0])
                    pooled.append(figures["POST_POOLED_MS"][0])
                else:
                    figures = peer_post(run, "--root-store-first")
                    root.append(figures["ROOT_STORE_MS"][0])
                    after_root.append(figures["POST_COLD_MS"][0])
            own.append(stored[-1] - cold[-1])

        bench_line("registration PluginInitialize to document stored", stored, "ms",
                   "http first 1 KB POST of a fresh process", cold, "within 1.5x")
        # Two processes' first POSTs differ by tens of ms, so the share is
        # taken within the plugin's own process: its work before the POST.
        before_post = [sum(p[:-1]) for p in phases]
        limit_line("registration plugin's own work: PluginInitialize to its first POST (same process)", before_post,
                   "ms", "limit", 25.0, "<= 25 ms")
        limit_line("registration start to stored minus the first POST of another process (per round)", own, "ms",
                   "limit", 25.0, "(information: two processes' noise)")
        bench_line("companion stand-ins: load and initialise the three in a fresh process", companions, "ms",
                   "plugin's work before its first POST", before_post, "(information: not the plugin's code)")
        limit_line("registration plugin's own work before its first POST without the stand-ins' loading",
                   [b - c for b, c in zip(before_post, companions)], "ms", "limit", 25.0, "(information)")
        bench_line("first POST: platform's trusted-root import, timed alone first", root, "ms",
                   "http first 1 KB POST of a fresh process", cold, "(information: its main part)")
        bench_line("first POST after the trusted-root import", after_root, "ms",
                   "http first 1 KB POST of a fresh process", cold, "(information)")
        bench_line("http later 1 KB POST, new TCP and TLS connection", fresh, "ms",
                   "http first 1 KB POST of a fresh process", cold, "(information)")
        bench_line("http later 1 KB POST, pooled connection", pooled, "ms",
                   "http first 1 KB POST of a fresh process", cold, "(information)")
        for index, (name, _) in enumerate(PHASES):
            bench_line("registration start phase: " + name, [p[index] for p in phases], "ms",
                       "PluginInitialize to document stored", stored, "(information)")

        stop = [stop_to_return_ms(run) for _ in range(ROUNDS)]
        limit_line("registration PluginStop to PluginMain return (upload hanging)", stop, "ms", "limit", 100.0,
                   "under 100 ms median")
        idle = idle_cpu_ms(run, ROUNDS, 2.0)
        limit_line("registration host CPU per 2 s idle", idle, "ms", "clock resolution", TICK_MS,
                   "0 within the clock's resolution")
    finally:
        run.close()


if __name__ == "__main__":
    main()
