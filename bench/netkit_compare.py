#!/usr/bin/env python3
"""Two builds of bench_netkit, run in turn (A, B, A, B, ...), each reporting the kit against raw
UDP in CPU and wall time. Prints, per pattern, the median of each build's ratio with its spread
(lowest, highest), and B's ratio as a share of A's with the spread of the paired rounds.

    bench/netkit_compare.py OLD/bench_netkit NEW/bench_netkit [rounds] [goal]

goal (default 0.9): B's share of A's ratio must stay at or above it across the whole spread of the
paired rounds for a MET; "kit / raw" ratios are speeds (raw time / kit time: above 1, the kit is
faster)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

PAIRS = [
    ("UDP messages, channel pair", "BM_KitUdp/real_time", "BM_RawUdp/real_time"),
    ("requests one by one, 64 B", "BM_SessReqResp/64/real_time", "BM_RawUdpReqResp/64/real_time"),
    ("requests one by one, 1200 B", "BM_SessReqResp/1200/real_time", "BM_RawUdpReqResp/1200/real_time"),
    ("requests window 8, 64 B", "BM_SessReqRespPipe/64/real_time", "BM_RawUdpReqRespPipe/64/real_time"),
    ("requests window 8, 1200 B", "BM_SessReqRespPipe/1200/real_time", "BM_RawUdpReqRespPipe/1200/real_time"),
]


def run(binary):
    names = "|".join(sorted({n.split("/")[0] for _, a, b in PAIRS for n in (a, b)}))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([binary, f"--benchmark_out={path}", "--benchmark_out_format=json",
                        f"--benchmark_filter=^({names})/"], check=True, capture_output=True, text=True)
        with open(path) as f:
            report = json.load(f)
    res = {}
    for b in report["benchmarks"]:
        res[b["name"]] = (b["cpu_time"], b["real_time"])
    ratios = {}
    for label, kit, raw in PAIRS:
        if kit in res and raw in res:
            ratios[label] = (res[raw][0] / res[kit][0], res[raw][1] / res[kit][1])
    return ratios


def spread(v):
    return statistics.median(v), min(v), max(v)


def main():
    a_bin, b_bin = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    goal = float(sys.argv[4]) if len(sys.argv) > 4 else 0.9
    a_runs, b_runs = [], []
    for _ in range(rounds):
        a_runs.append(run(a_bin))
        b_runs.append(run(b_bin))
    print(f"{rounds} rounds, A = {a_bin}, B = {b_bin}; kit / raw UDP (speed), median (low-high)")
    for label, _, _ in PAIRS:
        for k, kind in ((0, "cpu"), (1, "wall")):
            a = [r[label][k] for r in a_runs if label in r]
            b = [r[label][k] for r in b_runs if label in r]
            if not a or not b:
                continue
            share = [y / x for x, y in zip(a, b)]
            am, al, ah = spread(a)
            bm, bl, bh = spread(b)
            sm, sl, sh = spread(share)
            verdict = "MET" if sl >= goal else "NOT MET"
            print(f"{label:30s} {kind:4s}  A {am:.3f} ({al:.3f}-{ah:.3f})  B {bm:.3f} ({bl:.3f}-{bh:.3f})"
                  f"  B/A {sm:.3f} ({sl:.3f}-{sh:.3f})  goal {goal}: {verdict}")


if __name__ == "__main__":
    main()
