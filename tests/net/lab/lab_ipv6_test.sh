#!/usr/bin/env bash
# An internet of IPv6 only (no IPv4 address anywhere but loopback): mdserver and the list service
# on x; the server announces itself to the list; on y `mdlist --query` (the list named by y's own
# hosts file) shows it at its IPv6 address, one mdbot finds it on the list and another joins it
# by name, and on z an mdbot joins it by the IPv6 literal: the three players' worlds compared frame
# by frame. The game on z takes `--connect [2001:db8::21]:2000`.
# Usage: lab_ipv6_test.sh TOOLS_DIR BIN_DIR DATA_DIR
set -uo pipefail
NETLAB=$1/netlab
BIN=$2
DATA=$3
fail=0
bad() { echo "FAIL: $*"; fail=1; }
. "$(dirname "$0")/lab_wait.sh"
"$NETLAB" check >/dev/null || exit 1
work=$(mktemp -d)
ids=()
pids=()
cleanup() {
  stop_children "${pids[@]}"
  wait 2>/dev/null
  for i in "${ids[@]}"; do "$NETLAB" down "$i"; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/cfg"
export MURKDEPTH_DATA=$DATA MURKDEPTH_CONFIG=$work/cfg SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy MURK_DP_LAN=0

id=$("$NETLAB" up inet3 -6 --owner $$) || { echo "FAIL: inet3 -6 not made"; exit 1; }
ids+=("$id")
"$NETLAB" hosts "$id" y "2001:db8::21 arena.lab"
"$NETLAB" exec "$id" x "$BIN/mdlist" --address "udp/[2001:db8::21]/2100" >"$work/list.log" 2>&1 &
pids+=($!)
wait_log "$work/list.log" "serving on"
grep -q "serving on udp/\[2001:db8::21\]/2100" "$work/list.log" || bad "mdlist said: $(cat "$work/list.log")"
"$NETLAB" exec "$id" x "$BIN/mdserver" --address "udp/[2001:db8::21]/2000" --allow-remote --level 4 \
  --list "udp/[2001:db8::21]/2100" --name DEEPSIX >"$work/server.log" 2>&1 &
pids+=($!)
wait_log "$work/server.log" "listed by"
grep -q "listening on udp/\[2001:db8::21\]/2000" "$work/server.log" || bad "mdserver said: $(cat "$work/server.log")"
grep -q "listed by udp/\[2001:db8::21\]/2100" "$work/server.log" || bad "not listed: $(cat "$work/server.log")"
# (A game shows in the list's answers a moment after it is listed: asked again until it does.)
query_shows() {
  "$NETLAB" exec "$id" y "$BIN/mdlist" --query udp/arena.lab/2100 >"$work/query.log" 2>&1
  grep -q DEEPSIX "$work/query.log"
}
wait_for "$LAB_WAIT_BOUND" query_shows
grep -q "^udp/\[2001:db8::21\]/2000[[:space:]]DEEPSIX" "$work/query.log" || bad "mdlist --query on y said: $(cat "$work/query.log")"

"$NETLAB" exec "$id" y "$BIN/mdbot" --allow-remote --server udp/arena.lab/2000 --out "$work/y.out" --name BYNAME \
  --frames 120 --max-seconds 600 --config "$work/cfg" >"$work/y.log" 2>&1 &
by_name=$!
"$NETLAB" exec "$id" y "$BIN/mdbot" --list udp/arena.lab/2100 --find DEEPSIX --out "$work/l.out" --name BYLIST \
  --frames 120 --max-seconds 600 --config "$work/cfg" >"$work/l.log" 2>&1 &
by_list=$!
"$NETLAB" exec "$id" z "$BIN/mdbot" --allow-remote --server "udp/[2001:db8::21]/2000" --out "$work/z.out" \
  --name BYADDR --frames 120 --max-seconds 600 --config "$work/cfg" >"$work/z.log" 2>&1 &
by_addr=$!
wait $by_name || bad "mdbot on y did not play through arena.lab (exit $?): $(tail -3 "$work/y.log")"
wait $by_list || bad "mdbot on y did not play the listed game (exit $?): $(tail -3 "$work/l.log")"
wait $by_addr || bad "mdbot on z did not play through [2001:db8::21] (exit $?): $(tail -3 "$work/z.log")"
grep -q 'found "DEEPSIX" at udp/\[2001:db8::21\]/2000' "$work/l.log" || bad "mdbot --find said: $(cat "$work/l.log")"
grep -q "from udp/\[2001:db8::22\]/" "$work/server.log" || bad "no player from y's address: $(cat "$work/server.log")"
grep -q "from udp/\[2001:db8::23\]/" "$work/server.log" || bad "no player from z's address: $(cat "$work/server.log")"
/usr/bin/python3 - "$work/y.out" "$work/l.out" "$work/z.out" <<'PY' || fail=1
import sys
def frames(path):
    h = {}
    for line in open(path):
        p = line.split()
        if len(p) >= 3 and p[0] == "F":
            h[int(p[1])] = p[2]
    return h
runs = [frames(f) for f in sys.argv[1:]]
common = sorted(set.intersection(*(set(r) for r in runs)))
if len(common) < 60:
    print("FAIL: only %d frames played by all three" % len(common)); sys.exit(1)
for fr in common:
    if len({r[fr] for r in runs}) != 1:
        print("FAIL: the worlds differ at frame %d" % fr); sys.exit(1)
print("three players over IPv6, %d common frames, none differing" % len(common))
PY

# The game on z: an IPv6 literal typed with its port.
MURKDEPTH_QUIT_AFTER_PASSES=2 "$NETLAB" exec "$id" z "$BIN/murkdepth" --connect "[2001:db8::21]:2000" noad \
  >"$work/game.log" 2>&1
rc=$?
[[ $rc == 0 ]] || bad "--connect [2001:db8::21]:2000: exit $rc: $(tail -3 "$work/game.log")"
[[ $fail == 0 ]] && echo "lab ipv6: all well"
exit $fail
