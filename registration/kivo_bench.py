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
  own work          PluginInitialize to its first POST with the stand-ins'
                    excess over three minimal DLLs taken out, against a peer
                    that makes the same platform calls by the shortest path
                    (registration_start_peer.exe), and against the same peer
                    writing the plugin's log lines of that way under a named
                    mutex (--with-log), in time and in Wine server requests
                    (one traced run of each at the end)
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


PEER_WITH_LOG = ("peer with the log: the same platform calls and the plugin's log lines of the way, one named "
                 "mutex and one file made, then per line a wait, seek, WriteFile and release")
COMPANIONS = ("nv_zel_client_auth_32.dll", "zel_proxy_resolver_32.dll", "nv_customization_32.dll")
MINIMAL_LIBRARIES = ("kivo_start_minimal_1.dll", "kivo_start_minimal_2.dll", "kivo_start_minimal_3.dll")


def run_peer(run, program, *options, needed="POST_COLD_MS", extra_env=None):
    """Figures ("NAME_MS" lines) of one peer program run in a fresh process, and its pid."""
    env = dict(os.environ, **(extra_env or {}), KIVO_BENCH_URL="https://127.0.0.1:%d/devices/?token=%s" % (run.port, e2e.TOKEN),
               KIVO_BENCH_HEADER="X-Kivo-Auth=" + e2e.HEADER_VALUE, KIVO_STANDINS_KEY=run.standins_key,
               KIVO_BENCH_NAMESPACE=run.namespace,
               KIVO_BENCH_COMPANIONS=";".join(e2e.winpath(os.path.join(run.bin_dir, name)) for name in COMPANIONS),
               KIVO_BENCH_MINIMAL_DLLS=";".join(e2e.winpath(os.path.join(run.bin_dir, name))
                                                for name in MINIMAL_LIBRARIES))
    process = subprocess.Popen(["unshare", "-m", "sh", "-c",
                                'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', run.bundle,
                                "wine", os.path.join(run.bin_dir, program), *options],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    stdout, _ = process.communicate(timeout=120)
    figures = {}
    for line in stdout.splitlines():
        parts = line.split()
        if parts and parts[0].endswith("_MS"):
            figures[parts[0]] = [float(p) for p in parts[1:]]
    if process.returncode != 0 or needed not in figures:
        raise RuntimeError("peer bench failed: " + stdout)
    return figures, process.pid


def peer_post(run, option=None):
    return run_peer(run, "registration_post_bench.exe", *([option] if option else []))[0]


def peer_start(run, with_log=False):
    if not with_log:
        return run_peer(run, "registration_start_peer.exe", needed="START_PEER_MS")
    return run_peer(run, "registration_start_peer.exe", "--with-log", needed="START_PEER_MS",
                    extra_env={"KIVO_BENCH_LOG_LINES": e2e.winpath(os.path.join(run.folder.name, "plugin-lines.txt")),
                               "KIVO_BENCH_LOG_FILE": e2e.winpath(os.path.join(run.folder.name, "peer-log.txt"))})


def keep_plugin_lines(run):
    """Writes the plugin's log lines of its last start, the empty line before
    its start line up to "Sending device data", for the peer with the log."""
    text = run.log_text()[0]
    begin = text.rfind("***  LOGGING STARTED  ***")
    sent = text.find("Kivo::SendDeviceData: Sending device data", max(begin, 0))
    if begin < 0 or sent < 0:
        raise RuntimeError("no start of the plugin's log up to its first POST")
    begin = text.rfind("\n", 0, begin) + 1
    if text.endswith("\r\n\r\n", 0, begin):  # the empty line before the start line
        begin -= 2
    with open(os.path.join(run.folder.name, "plugin-lines.txt"), "w", encoding="utf-8", newline="") as f:
        f.write(text[begin:text.find("\r\n", sent) + 2])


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


REQUEST = re.compile(r"^([0-9a-f]{4}): (\w+)\((.*)$")


def process_requests(trace_lines, unix_pid):
    """The Wine server requests (not the replies) of one process, in order:
    those of the threads of the process whose first thread has unix_pid. A
    thread id is reused once its thread has ended, so each id's owner is the
    process of its latest start."""
    owner, requests = {}, []
    for line in trace_lines:
        match = REQUEST.match(line)
        if not match:
            continue
        thread, name, rest = match.groups()
        if name == "init_first_thread" and not rest.startswith(") ="):
            started = re.search(r"unix_pid=(\d+),", rest)
            owner[thread] = int(started.group(1)) if started else None
        if rest.startswith(") ="):  # a reply
            created = re.search(r"tid=([0-9a-f]{4})", rest) if name == "new_thread" else None
            if created:
                owner[created.group(1)] = owner.get(thread)
            continue
        if owner.get(thread) == unix_pid:
            requests.append((name, rest))
    return requests


def first(requests, after, predicate):
    return next(i for i in range(after, len(requests)) if predicate(*requests[i]))


def without_marks(requests):
    return [(name, rest) for name, rest in requests if "KivoBenchMark" not in rest]


def start_window(requests):
    """(requests, the stand-ins' reads of their settings among them) from the
    first logging settings read to the socket of the first POST. The stand-ins
    read their settings key at each entry: an open of it and the value reads
    and the close that follow at once."""
    requests = without_marks(requests)
    start = first(requests, 0, lambda name, rest: "Norvesk\\\\ZEL\\\\Logging" in rest)
    end = first(requests, start, lambda name, rest: name == "open_file_object" and "Device\\\\Afd" in rest)
    settings, reading = 0, False
    for name, rest in requests[start:end]:
        if name == "open_key":
            reading = "KivoTests" in rest
        elif name not in ("get_key_value", "close_handle"):
            reading = False
        settings += reading
    return end - start, settings


def loads_window(requests):
    """Requests between the two loading marks of a peer program."""
    begin = first(requests, 0, lambda name, rest: "KivoBenchMarkLoadsBegin" in rest)
    end = first(requests, begin, lambda name, rest: "KivoBenchMarkLoadsEnd" in rest)
    return len(without_marks(requests[begin:end]))


def traced_request_counts(run):
    """One traced run each of the plugin, the start peer and the stand-ins'
    loading, under a wineserver started with request tracing; the normal
    server is started again after. Returns (plugin's start, peer's start,
    the peer's with the log, stand-ins loaded and initialised, three minimal
    DLLs loaded)."""
    prefix = os.environ["WINEPREFIX"]
    trace_path = os.path.join(run.folder.name, "server-trace.txt")
    subprocess.run(["wineserver", "-k"], check=False)
    subprocess.run(["wineserver", "-w"], check=False)
    with open(trace_path, "w") as trace:
        server = subprocess.Popen(["wineserver", "-f", "-p", "-d1"], stderr=trace)
    try:
        time.sleep(0.5)
        start_to_stored(run)
        plugin_pid = windows_process(run.host.pid)
        keep_plugin_lines(run)
        _, peer_pid = peer_start(run)
        _, logging_peer_pid = peer_start(run, with_log=True)
        _, companions_pid = run_peer(run, "registration_post_bench.exe", "--load-companions")
    finally:
        subprocess.run(["wineserver", "-k"], check=False)
        server.wait(timeout=30)
        subprocess.run([os.path.join(run.source_dir, "cmake", "wine-prefix.sh"), "start", prefix], check=False)
    with open(trace_path, errors="replace") as f:
        lines = f.read().splitlines()
    peer = process_requests(lines, peer_pid)
    return (start_window(process_requests(lines, plugin_pid)), start_window(peer),
            start_window(process_requests(lines, logging_peer_pid)),
            loads_window(process_requests(lines, companions_pid)), loads_window(peer))


def main():
    run = e2e.KivoRun(sys.argv[1], sys.argv[2])
    try:
        stored, phases, cold, root, after_root, fresh, pooled, own = [], [], [], [], [], [], [], []
        companions, peer_start_ms, peer_log_ms, minimal_load = [], [], [], []
        for round_ in range(ROUNDS):
            # Alternate which side runs first in a round.
            steps = ["plugin", "peer", "peer-root", "peer-start", "peer-start-log"]
            if round_ % 2:
                steps.reverse()
            for step in steps:
                if step == "plugin":
                    total, parts = start_to_stored(run)
                    stored.append(total)
                    phases.append(parts)
                    keep_plugin_lines(run)
                elif step == "peer":
                    figures = peer_post(run, "--load-companions")
                    companions.append(figures["COMPANIONS_MS"][0])
                    cold.append(figures["POST_COLD_MS"][0])
                    fresh.append(figures["POST_NEW_CONNECTION_MS"][0])
                    pooled.append(figures["POST_POOLED_MS"][0])
                elif step == "peer-root":
                    figures = peer_post(run, "--root-store-first")
                    root.append(figures["ROOT_STORE_MS"][0])
                    after_root.append(figures["POST_COLD_MS"][0])
                elif step == "peer-start":
                    figures, _ = peer_start(run)
                    peer_start_ms.append(figures["START_PEER_MS"][0])
                    minimal_load.append(figures["MINIMAL_LOAD_MS"][0])
                else:
                    figures, _ = peer_start(run, with_log=True)
                    peer_log_ms.append(figures["START_PEER_MS"][0])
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
        # The stand-ins do work of their own (registry, journal, random
        # source); what they cost beyond three minimal DLLs is not the plugin's.
        own_work = [b - (c - m) for b, c, m in zip(before_post, companions, minimal_load)]
        bench_line("registration plugin's own work: PluginInitialize to its first POST, the stand-ins' excess over "
                   "three minimal DLLs taken out", own_work, "ms",
                   "peer: the same platform calls by the shortest path, no log", peer_start_ms, "<= 1.2x")
        bench_line("registration plugin's own work: PluginInitialize to its first POST, the stand-ins' excess over "
                   "three minimal DLLs taken out", own_work, "ms", PEER_WITH_LOG, peer_log_ms, "<= 1.2x")
        bench_line("start peer: three minimal DLLs loaded", minimal_load, "ms", "companion stand-ins loaded and "
                   "initialised", companions, "(information)")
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

        # Counts, not times: one traced run of each is exact.
        (plugin_all, plugin_settings), (peer_all, _), (peer_log_all, _), standins, minimal = traced_request_counts(run)
        own_requests = [plugin_all - (standins - minimal) - plugin_settings]
        own_figure = ("Wine server requests, PluginInitialize to the first POST, the stand-ins' own work taken out "
                      "(loading beyond three minimal DLLs, reads of their settings)")
        bench_line(own_figure, own_requests, "requests", "peer: the same platform calls by the shortest path, no log",
                   [peer_all], "<= 1.2x")
        bench_line(own_figure, own_requests, "requests", PEER_WITH_LOG, [peer_log_all], "<= 1.2x")
        bench_line("Wine server requests, PluginInitialize to the first POST, as made", [plugin_all], "requests",
                   "peer: the same platform calls by the shortest path", [peer_all], "(information)")
        bench_line("Wine server requests: the companion stand-ins loaded and initialised", [standins], "requests",
                   "three minimal DLLs loaded", [minimal], "(information: the stand-ins' own work)")
        limit_line("Wine server requests: the stand-ins' reads of their settings before the first POST",
                   [plugin_settings], "requests", "none in the peer", 1.0, "(information: the stand-ins' own work)")
    finally:
        run.close()


if __name__ == "__main__":
    main()
