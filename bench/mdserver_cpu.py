#!/usr/bin/env python3
"""mdserver's CPU with its own world against the same server run with --no-world (the reference),
both with the same number of mdbot players in a level 4 game. Each round runs the two in turn, the
order alternating per round (world, no world; no world, world; ...). Per run: the server started on
a free UDP port, the players joined (each in the game: an F line in its out file), then the
server's CPU (utime + stime of its process) over SECONDS of wall time, as a share of one core; the
players' CPU over the same time is shown beside it.

    bench/mdserver_cpu.py BIN_DIR [rounds] [seconds] [players]

BIN_DIR holds mdserver and mdbot (e.g. build/release/bin); the data pack is BIN_DIR/../data.
Defaults: 5 rounds, 20 s, 16 players. Prints each configuration's median with its spread (lowest,
highest), the paired difference (world - no world) per round, and the goal: mdserver with the world
at most 0.05 of a core with 16 players, MET only when the highest of the world runs is inside it.
Exit 0 either way, 2 on bad arguments, 1 when a run failed (a server or player that did not start,
or a player that left during the run)."""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 0.05            # mdserver with the world, share of one core
GOAL_PLAYERS = 16
LEVEL = "4"
LOOK_S = 0.2           # between looks at the server's log and the players' out files
LISTEN_LIMIT_S = 30
JOIN_LIMIT_S = 120
STOP_LIMIT_S = 30
TICK = os.sysconf("SC_CLK_TCK")
CHILD_ENV = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", MURK_DP_LAN="0",
                 MURK_PORT_MAPPING="0")
WORLD_LINE = "the host's world stepped"


class RunFailed(Exception):
    pass


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """utime + stime of the process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # fields 14 and 15 of the line


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def tail(path, n=5):
    lines = read(path).splitlines()[-n:]
    return "\n".join("    " + line for line in lines) if lines else "    (empty)"


def spawn(args, log):
    with open(log, "w") as out:
        return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=CHILD_ENV)


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    end = time.monotonic() + STOP_LIMIT_S
    for p in procs:
        try:
            p.wait(timeout=max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def run(bin_dir, world, seconds, players):
    """One run: mdserver's and the players' CPU seconds, the wall seconds measured, the world's
    exit line (or None)."""
    data = os.path.join(bin_dir, "..", "data")
    port = free_udp_port()
    with tempfile.TemporaryDirectory(prefix="mdserver_cpu.") as tmp:
        server_log = os.path.join(tmp, "server.log")
        args = [os.path.join(bin_dir, "mdserver"), "--port", str(port), "--level", LEVEL, "--data", data]
        if not world:
            args.append("--no-world")
        server = spawn(args, server_log)
        bots = []
        try:
            end = time.monotonic() + LISTEN_LIMIT_S
            while "listening" not in read(server_log):
                if server.poll() is not None or time.monotonic() > end:
                    raise RunFailed(f"mdserver did not start listening on {port}:\n{tail(server_log)}")
                time.sleep(LOOK_S)
            if world and "running the world itself" not in read(server_log):
                raise RunFailed(f"mdserver runs no world of its own:\n{tail(server_log)}")
            outs = [os.path.join(tmp, f"bot{i}.txt") for i in range(players)]
            for i in range(players):
                bots.append(spawn([os.path.join(bin_dir, "mdbot"), "--server", f"udp/127.0.0.1/{port}",
                                   "--out", outs[i], "--data", data, "--config", tmp, "--name", f"B{i}",
                                   "--seed", str(i + 1), "--frames", "0",
                                   "--max-seconds", str(max(600, JOIN_LIMIT_S + seconds + 120)),
                                   "--level", LEVEL], os.path.join(tmp, f"bot{i}.log")))
            end = time.monotonic() + JOIN_LIMIT_S
            waiting = set(range(players))
            while waiting:
                for i in sorted(waiting):
                    if bots[i].poll() is not None:
                        raise RunFailed(f"player {i} left (exit {bots[i].returncode}) before it was in the "
                                        f"game:\n{tail(outs[i])}\n{tail(os.path.join(tmp, f'bot{i}.log'))}")
                    if any(line.startswith("F ") for line in read(outs[i]).splitlines()):
                        waiting.discard(i)
                if not waiting:
                    break
                if time.monotonic() > end:
                    raise RunFailed(f"{len(waiting)} of {players} players not in the game after {JOIN_LIMIT_S} s")
                time.sleep(LOOK_S)

            t0 = time.monotonic()
            s0 = cpu_seconds(server.pid)
            b0 = [cpu_seconds(b.pid) for b in bots]
            time.sleep(seconds)
            s1 = cpu_seconds(server.pid)
            b1 = [cpu_seconds(b.pid) for b in bots]
            wall = time.monotonic() - t0
            if server.poll() is not None:
                raise RunFailed(f"mdserver ended during the run:\n{tail(server_log)}")
            left = [i for i, b in enumerate(bots) if b.poll() is not None]
            if left:
                raise RunFailed(f"players {left} left during the run:\n{tail(outs[left[0]])}")
        finally:
            stop(bots + [server])
        world_line = next((line.split("mdserver: ", 1)[-1] for line in read(server_log).splitlines()
                           if WORLD_LINE in line), None)
    return s1 - s0, sum(b1) - sum(b0), wall, world_line


def spread(v):
    return statistics.median(v), min(v), max(v)


def show(v, digits=4):
    m, lo, hi = spread(v)
    return f"{m:.{digits}f} ({lo:.{digits}f}, {hi:.{digits}f})"


def main():
    if len(sys.argv) < 2 or len(sys.argv) > 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    bin_dir = sys.argv[1]
    try:
        rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
        seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
        players = int(sys.argv[4]) if len(sys.argv) > 4 else GOAL_PLAYERS
    except ValueError:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if rounds < 1 or seconds <= 0 or not 1 <= players <= 64:
        print("rounds >= 1, seconds > 0 and 1-64 players", file=sys.stderr)
        sys.exit(2)
    for name in ("mdserver", "mdbot"):
        if not os.access(os.path.join(bin_dir, name), os.X_OK):
            print(f"no {name} in {bin_dir}", file=sys.stderr)
            sys.exit(2)

    configs = (("world", True), ("no world", False))
    runs = {label: [] for label, _ in configs}
    for r in range(rounds):
        for label, world in (configs if r % 2 == 0 else configs[::-1]):
            try:
                server_cpu, bots_cpu, wall, world_line = run(bin_dir, world, seconds, players)
            except RunFailed as e:
                print(f"round {r + 1}, {label}: {e}", file=sys.stderr)
                sys.exit(1)
            runs[label].append((server_cpu / wall, bots_cpu / wall, wall))
            print(f"round {r + 1} {label:8s}: mdserver {server_cpu / wall:.4f} of a core, players "
                  f"{bots_cpu / wall:.3f}, {wall:.2f} s" + (f"; {world_line}" if world_line else ""), flush=True)

    print(f"{rounds} rounds, {players} players, level {LEVEL}, {seconds:g} s each; CPU as a share of one core "
          f"(cpu s / wall s), median (lowest, highest)")
    for label, _ in configs:
        v = runs[label]
        print(f"{label:8s}  mdserver {show([x[0] for x in v])}  players {show([x[1] for x in v], 3)}"
              f"  wall s {show([x[2] for x in v], 2)}")
    diff = [w[0] - n[0] for w, n in zip(runs["world"], runs["no world"])]
    print("world - no world, per round: " + " ".join(f"{d:+.4f}" for d in diff))
    dm, dl, dh = spread(diff)
    print(f"world - no world  mdserver {dm:+.4f} ({dl:+.4f}, {dh:+.4f})")
    wm, wl, wh = spread([x[0] for x in runs["world"]])
    goal = f"goal: mdserver with the world at most {GOAL} of a core with {GOAL_PLAYERS} players"
    if players != GOAL_PLAYERS:
        print(f"{goal}: not judged ({players} players)")
    elif wh <= GOAL:
        print(f"{goal}: MET (highest {wh:.4f}, median {wm:.4f})")
    else:
        print(f"{goal}: NOT MET (highest {wh:.4f}, median {wm:.4f}, lowest {wl:.4f})")
    print(f"the world costs mdserver {dm:.4f} of a core ({dl:.4f}, {dh:.4f}) with {players} players, "
          f"paired against --no-world")


if __name__ == "__main__":
    main()
