#!/usr/bin/python3
"""The release images against today's, side by side: the DLL's file size,
and the logging, HTTP and start-up figures of each build's own benches, run
in alternating order for a few rounds in the same Wine prefix.

Usage: release_bench.py RELEASE_SOURCE RELEASE_BUILD BASELINE_SOURCE BASELINE_BUILD [ROUNDS [OTHER_BUILD]]
OTHER_BUILD (a build of the release sources by another compiler) adds rows of
it against the release, in the same rounds. KIVO_RELEASE_BENCHES names the
benches to run (default: "logging http registration"). Prints lines "BENCH|figure|value|unit|peer|peer value|ratio|target": each
value is the median over the rounds of the bench's own median, with the
rounds' range; the ratio is release / today's (per round, then the median)."""
import os
import re
import statistics
import subprocess
import sys

# (bench, figure as the bench names it, unit, what the row shows)
FIGURES = [
    ("logging", "logging_filtered_debug_vs_spdlog", "ns/call", "filtered call"),
    ("logging", "logging_record_1thread_vs_bare", "us/record", "logging, 1 thread"),
    ("logging", "logging_record_4thread_vs_bare", "us/record", "logging, 4 threads"),
    ("http", "post_https_1k_send_event", "us", "1 KB POST"),
    ("registration", "registration plugin's own work: PluginInitialize to its first POST (same process)", "ms",
     "start to first POST, the plugin's own work"),
]


def commands(source, build):
    wine_run = os.path.join(source, "cmake", "wine-run.sh")
    return {
        "logging": [wine_run, os.path.join(build, "bin", "logging_bench.exe")],
        "http": [os.path.join(source, "http", "run_bench.sh"), build],
        "registration": [os.path.join(source, "registration", "run_registration_bench.sh")],
    }


def run(source, build, bench, prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", KIVO_BIN_DIR=os.path.join(build, "bin"),
               KIVO_SOURCE_DIR=source, KIVO_BUILD_DIR=build, PYTHONPATH=os.path.join(source, "testsupport"))
    out = subprocess.run(commands(source, build)[bench], cwd=build, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace").stdout
    values = {}
    for line in out.replace("\r", "").splitlines():
        parts = line.split("|")
        if len(parts) >= 3 and parts[0] == "BENCH" and parts[1] not in values:
            match = re.match(r"\s*([0-9.]+)", parts[2])
            if match:
                values[parts[1]] = float(match.group(1))
    return values


def spread(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def rows(label_prefix, peer_label, ours, theirs):
    for _, figure, unit, label in FIGURES:
        a, b = ours[figure], theirs[figure]
        if not a or len(a) != len(b):
            print("BENCH|%s %s|no figure|%s|%s|-|-|-" % (label_prefix, label, unit, peer_label))
            continue
        ratios = [x / y for x, y in zip(a, b)]
        print("BENCH|%s %s (%s)|%s|%s|%s|%s|%s|no slower than the rounds' spread" %
              (label_prefix, label, figure, spread(a), unit, peer_label, spread(b), spread(ratios)))


def main(argv):
    sides = {"release": (argv[1], argv[2]), "baseline": (argv[3], argv[4])}
    rounds = int(argv[5]) if len(argv) > 5 else 3
    if len(argv) > 6:
        sides["other"] = (argv[1], argv[6])
    prefix = os.path.join(sides["release"][1], "wineprefix")
    dll = "tessaline_kivo_plugin.dll"
    size = {name: os.path.getsize(os.path.join(build, "bin", dll)) / 1024 for name, (_, build) in sides.items()}
    print("BENCH|release DLL file size (stripped; symbols beside it)|%.0f|KB|today's DLL (with DWARF)|%.0f|%.3f|"
          "for information" % (size["release"], size["baseline"], size["release"] / size["baseline"]))
    if "other" in sides:
        print("BENCH|other compiler's DLL file size|%.0f|KB|release DLL|%.0f|%.3f|for information" %
              (size["other"], size["release"], size["other"] / size["release"]))
    seen = {name: {figure: [] for _, figure, _, _ in FIGURES} for name in sides}
    names = list(sides)
    for round_ in range(rounds):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for bench in os.environ.get("KIVO_RELEASE_BENCHES", "logging http registration").split():
            for name in order:
                source, build = sides[name]
                values = run(source, build, bench, prefix)
                for which, figure, _, _ in FIGURES:
                    if which == bench and figure in values:
                        seen[name][figure].append(values[figure])
    rows("release", "today's build", seen["release"], seen["baseline"])
    if "other" in sides:
        rows("other compiler", "release", seen["other"], seen["release"])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
