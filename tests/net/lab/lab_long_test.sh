#!/usr/bin/env bash
# Sixteen mdbot players on three computers of the lab play one mdserver game through the
# project's relay at 10% loss each way for two minutes; every player's world is the same at every
# frame they all played (their per-frame hashes compared).
# Usage: lab_long_test.sh TOOLS_DIR BIN_DIR DATA_DIR
set -uo pipefail
NETLAB=$1/netlab
BIN=$2
DATA=$3
FRAMES=${LAB_LONG_FRAMES:-1200}  # two minutes at 10 frames a second
fail=0
bad() { echo "FAIL: $*"; fail=1; }
. "$(dirname "$0")/lab_wait.sh"
"$NETLAB" check >/dev/null || exit 1
work=$(mktemp -d)
id=""
pids=()
cleanup() {
  stop_children "${pids[@]}"
  wait 2>/dev/null
  [[ -n $id ]] && "$NETLAB" down "$id"
  rm -rf "$work"
}
trap cleanup EXIT
export MURKDEPTH_DATA=$DATA SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy MURK_DP_LAN=0
id=$("$NETLAB" up inet3 -4 --owner $$) || { echo "FAIL: inet3 not made"; exit 1; }
"$NETLAB" exec "$id" x "$BIN/mdserver" --port 2000 --level 4 >"$work/server.log" 2>&1 &
pids+=($!)
"$NETLAB" exec "$id" x "$BIN/lab_relay" 3000 2000 0.1 7 1000 >"$work/relay.log" 2>&1 &
relay=$!
pids+=($relay)
wait_log "$work/server.log" "listening on" || bad "mdserver did not start: $(cat "$work/server.log")"
wait_log "$work/relay.log" "^relay up" || bad "the relay did not start: $(cat "$work/relay.log")"
bots=()
# One join at a time (the server admits one joiner at a time and refuses the others): the next
# player starts once the one before is in the game.
for i in $(seq 1 16); do
  case $((i % 3)) in
    0) node=x; server=udp/127.0.0.1/3000; remote=() ;;
    1) node=y; server=udp/198.18.0.21/3000; remote=(--allow-remote) ;;
    2) node=z; server=udp/198.18.0.21/3000; remote=(--allow-remote) ;;
  esac
  mkdir -p "$work/cfg$i"
  "$NETLAB" exec "$id" "$node" "$BIN/mdbot" "${remote[@]}" --server "$server" --out "$work/bot$i.out" \
    --name "B$i" --seed "$i" --frames 0 --end-file "$work/end" --max-seconds 900 --retries 5 --config "$work/cfg$i" \
    >"$work/bot$i.log" 2>&1 &
  bots+=($!)
  in_or_gone() { grep -q '^F ' "$work/bot$i.out" 2>/dev/null || ! kill -0 "${bots[$((i - 1))]}" 2>/dev/null; }
  wait_for "$LAB_WAIT_BOUND" in_or_gone
done
# Once all sixteen play, they leave together FRAMES frames later.
joined=0
all_play() {
  joined=0
  for i in $(seq 1 16); do grep -q '^F ' "$work/bot$i.out" 2>/dev/null && joined=$((joined + 1)); done
  [[ $joined == 16 ]]
}
wait_for "$LAB_WAIT_BOUND" all_play
[[ $joined == 16 ]] || bad "only $joined of sixteen players got into the game"
last=0
for i in $(seq 1 16); do
  f=$(grep '^F ' "$work/bot$i.out" 2>/dev/null | tail -1 | awk '{print $2}')
  [[ -n $f && $f -gt $last ]] && last=$f
done
echo $((last + FRAMES)) >"$work/end.tmp" && mv "$work/end.tmp" "$work/end"
for i in $(seq 1 16); do
  wait "${bots[$((i - 1))]}" || bad "bot $i ended with $?: $(tail -2 "$work/bot$i.log")"
done
# The relay's counts: both ways carried the game and lost about a tenth (up: to the server).
stop_children -TERM "$relay"
wait "$relay" 2>/dev/null
cat "$work/relay.log"
read -r _ up down _ lost_up lost_down _ clients < <(grep '^received' "$work/relay.log")
if [[ -z ${up:-} ]]; then
  bad "the relay said nothing of what it carried"
else
  for dir in "up $up $lost_up" "down $down $lost_down"; do
    set -- $dir
    (( $2 > 10000 && $3 * 100 >= $2 * 8 && $3 * 100 <= $2 * 12 )) || bad "relay $1: $3 of $2 lost, want about 10%"
  done
  (( clients >= 16 )) || bad "the relay saw $clients players"
fi
/usr/bin/python3 - "$work" "$FRAMES" <<'PY' || fail=1
import sys, glob
work, frames = sys.argv[1], int(sys.argv[2])
hashes = []
for f in sorted(glob.glob(work + "/bot*.out")):
    h = {}
    for line in open(f):
        p = line.split()
        if len(p) >= 3 and p[0] == "F":
            h[int(p[1])] = p[2]
    hashes.append((f, h))
if len(hashes) != 16:
    print("FAIL: %d bot records, want 16" % len(hashes)); sys.exit(1)
common = set.intersection(*(set(h) for _, h in hashes))
if len(common) < frames:
    print("FAIL: only %d frames played by all sixteen" % len(common)); sys.exit(1)
for fr in sorted(common):
    seen = {h[fr] for _, h in hashes}
    if len(seen) != 1:
        print("FAIL: the worlds differ at frame %d" % fr); sys.exit(1)
print("sixteen players, %d common frames, none differing" % len(common))
PY
[[ $fail == 0 ]] && echo "lab long: all well"
exit $fail
