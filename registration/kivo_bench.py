#!/usr/bin/python3
"""Bench of the plugin's registration path, through the real DLL and host
against the stand-in service over HTTPS. Prints BENCH lines:

  start to stored   PluginInitialize to the document stored by the service,
                    against the HTTP client's own fresh-session 1 KB POST
  stop to return    PluginStop to PluginMain returning while the upload hangs
  idle CPU          host CPU time over 10 s with the plugin waiting

    kivo_bench.py BIN_DIR SOURCE_DIR        (WINEPREFIX set, wineserver running)
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivo_e2e_test as e2e  # noqa: E402

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def bench_line(figure, value, unit, peer, peer_value, target):
    ratio = value / peer_value if peer_value else 0.0
    print("BENCH|%s|%.3f|%s|%s|%.3f|%.3f|%s" % (figure, value, unit, peer, peer_value, ratio, target), flush=True)


def peer_post_ms(run):
    env = dict(os.environ, KIVO_BENCH_URL="https://127.0.0.1:%d/devices/?token=%s" % (run.port, e2e.TOKEN),
               KIVO_BENCH_HEADER="X-Kivo-Auth=" + e2e.HEADER_VALUE)
    result = subprocess.run(["unshare", "-m", "sh", "-c",
                             'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"', run.bundle,
                             "wine", os.path.join(run.bin_dir, "registration_post_bench.exe")],
                            capture_output=True, text=True, env=env, timeout=120)
    figures = dict(line.split() for line in result.stdout.splitlines() if line.startswith("POST_"))
    if "POST_COLD_MS" not in figures:
        raise RuntimeError("peer bench failed: " + result.stdout)
    return float(figures["POST_COLD_MS"]), float(figures["POST_MS"])


def start_to_stored_ms(run):
    run.control("POST", "/reset")
    run.start_host()
    started, _ = run.wait_for_line("HosterPluginCreateContext: done")
    deadline = time.time() + 60
    while not run.documents():
        if time.time() > deadline:
            raise RuntimeError("no document stored")
        time.sleep(0.002)
    stored = time.perf_counter()
    run.stop_host()
    return (stored - started) * 1000.0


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


def idle_cpu_ms(run):
    run.control("POST", "/reset")
    run.start_host()
    run.wait_for("the first document", lambda: run.documents())
    run.send("network 0")
    time.sleep(2.0)  # let the first attempt's traces settle
    pid = windows_process(run.host.pid)
    before = cpu_ms(pid)
    time.sleep(10.0)
    after = cpu_ms(pid)
    run.stop_host()
    return after - before


def main():
    run = e2e.KivoRun(sys.argv[1], sys.argv[2])
    try:
        cold, warm = peer_post_ms(run)
        stored = statistics.median(start_to_stored_ms(run) for _ in range(3))
        # The plugin's upload is always its process's first exchange: the
        # like-for-like peer is the client's first POST in a fresh process.
        bench_line("registration PluginInitialize to document stored", stored, "ms",
                   "http first 1 KB POST of a process", cold, "within 1.5x")
        bench_line("registration PluginInitialize to document stored", stored, "ms",
                   "http warm fresh-session 1 KB POST", warm, "(information)")
        stop = statistics.median(stop_to_return_ms(run) for _ in range(5))
        bench_line("registration PluginStop to PluginMain return (upload hanging)", stop, "ms", "limit", 100.0,
                   "under 100 ms median")
        idle = idle_cpu_ms(run)
        bench_line("registration host CPU over 10 s idle", idle, "ms", "clock resolution", TICK_MS,
                   "0 within the clock's resolution")
    finally:
        run.close()


if __name__ == "__main__":
    main()
