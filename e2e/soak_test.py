#!/usr/bin/python3
"""Soak: tessaline-host.exe with the plugin for a number of minutes, the
network flapping every few seconds and a service that fails one request in
three. The machine's manufacturer changes at every reconnection, so every
attempt has a new document to send and meets the service's failures, which
the plugin must retry. The host's private bytes (their baseline between uploads)
and handle count (read from Windows) must stay flat after the first minute and no log file may grow past
three times the size limit. Prints BENCH lines.

    soak_test.py BIN_DIR SOURCE_DIR [--minutes N] [--flap-seconds S] [--limit-kb K]

Changes the plugin's machine-wide LogMaxSizeKB and the machine's manufacturer
for the run and restores them (CTest: RUN_SERIAL).
"""

import argparse
import os
import re
import subprocess
import sys
import time

from kivo_e2e import PLUGIN_LOGGING_KEY, SECRETS, KivoRun, MachineManufacturer, process_stats


def bench(figure, value, unit, peer_name, peer_value, target):
    ratio = value / peer_value if peer_value else 0.0
    print("BENCH|%s|%s|%s|%s|%s|%.3f|%s" % (figure, value, unit, peer_name, peer_value, ratio, target), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("source_dir")
    parser.add_argument("--minutes", type=float, default=10.0)
    # An attempt runs 10 s after a reconnection. With 4 s halves it falls 2 s
    # into a connected half (with 3 s it always fell into a disconnected one
    # and nothing was sent), and the first retry, 1 s later, still finds the
    # network up.
    parser.add_argument("--flap-seconds", type=float, default=4.0)
    parser.add_argument("--limit-kb", type=int, default=4)
    args = parser.parse_args()
    duration = args.minutes * 60
    warmup = min(60.0, duration / 3)

    run = KivoRun(args.bin_dir, args.source_dir)
    previous = subprocess.run(["wine", "reg", "query", PLUGIN_LOGGING_KEY, "/v", "LogMaxSizeKB", "/reg:32"],
                              capture_output=True, text=True).stdout
    match = re.search(r"REG_DWORD\s+0x([0-9a-fA-F]+)", previous)
    manufacturer = MachineManufacturer(run)
    failures = []
    try:
        run.set_values(PLUGIN_LOGGING_KEY, {"LogMaxSizeKB": ("dword", args.limit_kb)})
        limit = args.limit_kb * 1024
        # One failure in three, for as long as the run can ask.
        run.script("\nnext\n".join(["status 201", "status 201", "status 500"] * 4000) + "\n")
        run.start_host()
        run.wait_for("the first upload", run.requests, timeout=60)
        pid = None
        while pid is None:
            pid = run.host_pid()
            time.sleep(0.1)
        started = time.time()
        samples, largest, connected, next_flap, flaps, changes = [], 0, True, started, 0, 0
        while time.time() - started < duration:
            now = time.time()
            if now >= next_flap:
                connected = not connected
                if connected:
                    flaps += 1
                    manufacturer.set("Soak flap %d" % flaps)
                run.send("network %d" % connected)
                changes += 1
                next_flap = now + args.flap_seconds
            stats = process_stats(args.bin_dir, pid)
            if run.host.poll() is not None:
                failures.append("the host ended during the soak with %r" % run.host.returncode)
                break
            if stats:
                samples.append((now - started, stats[0][0], stats[0][1]))
            for path in run.log_files():
                largest = max(largest, os.path.getsize(path))
            time.sleep(max(0.0, min(next_flap, time.time() + 5) - time.time()))
        ran = round((time.time() - started) / 60, 2)
        run.send("network 1")
        code = run.stop_host()
        if code != 0:
            failures.append("host exit code %r" % code)
        for path in run.log_files():
            text = open(path, encoding="utf-8", errors="replace").read()
            if any(secret in text for secret in SECRETS):
                failures.append("a secret reached " + path)
        settled = [s for s in samples if s[0] >= warmup]
        if len(settled) < 2:
            failures.append("too few samples after the first minute: %d" % len(settled))
        else:
            # Each upload swings private bytes by about 1 MB for a moment; the
            # baseline is the lowest sample of each window of two flap cycles,
            # and its trend the least-squares slope through those minima.
            window = 4 * args.flap_seconds
            minima = {}
            for t, private_bytes, _ in settled:
                slot = int((t - warmup) // window)
                minima[slot] = min(minima.get(slot, private_bytes), private_bytes)
            points = [((slot + 0.5) * window, value) for slot, value in sorted(minima.items())]
            mean_t = sum(t for t, _ in points) / len(points)
            mean_v = sum(v for _, v in points) / len(points)
            spread = sum((t - mean_t) ** 2 for t, _ in points)
            slope = sum((t - mean_t) * (v - mean_v) for t, v in points) / spread if spread else 0.0  # bytes/s
            base_bytes = points[0][1]
            trend = slope * (settled[-1][0] - settled[0][0])
            base_handles = min(s[2] for s in settled[:3])
            end_handles = max(s[2] for s in settled[-3:])
            bench("soak private bytes baseline trend after warm-up (slope %.1f KB/min x the run)" % (slope * 60 / 1024),
                  int(trend // 1024), "KB", "private bytes baseline after warm-up (KB)", base_bytes // 1024,
                  "flat: under 1 MB + 5%")
            bench("soak handle count growth after warm-up", end_handles - base_handles, "handles",
                  "handles after warm-up", base_handles, "flat: at most 8")
            if trend > (1 << 20) + base_bytes // 20:
                failures.append("the private bytes baseline rose by %d bytes from %d" % (trend, base_bytes))
            if end_handles - base_handles > 8:
                failures.append("handles grew from %d to %d" % (base_handles, end_handles))
        bench("soak largest log file", largest, "bytes", "3 x LogMaxSizeKB limit", 3 * limit, "at most 1.0")
        if largest > 3 * limit:
            failures.append("a log file reached %d bytes, limit %d" % (largest, limit))
        if len(run.log_files()) > 3:
            failures.append("more than three log files: %r" % run.log_files())
        requests = run.requests()
        bench("soak requests to the service", len(requests), "requests", "documents stored", len(run.documents()),
              "every failed request retried")
        # A failure met is retried when another request follows it; the
        # run's end may cut off the last one's retry.
        met = [i for i, r in enumerate(requests) if r["outcome"] == "500"]
        retried = [i for i in met if i + 1 < len(requests)]
        bench("soak service failures met and retried", len(retried), "failures", "failures met", len(met),
              "all retried (the last may fall after the end)")
        if not met:
            failures.append("no service failure was met: the document never changed?")
        if len(retried) < len(met) - 1:
            failures.append("%d of %d failures were not retried" % (len(met) - len(retried), len(met)))
        bench("soak duration", ran, "minutes", "planned length", args.minutes, "the whole planned length")
        bench("soak samples of the host", len(samples), "samples", "network changes sent", changes,
              "one sample per network change")
    finally:
        manufacturer.restore()
        run.set_values(PLUGIN_LOGGING_KEY, {"LogMaxSizeKB": ("dword", int(match.group(1), 16)) if match
                                            else (None, None)})
        run.close()
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    sys.exit(main())
