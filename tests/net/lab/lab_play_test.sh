#!/usr/bin/env bash
# Players between computers of the network lab, with no addresses configured beyond what a
# person types:
#  - the internet (IPv4): mdserver on x; mdbot players on y joining it by a name of the lab's own
#    hosts file and on z by its address; the game on y takes `--connect NAME:PORT` (a name that
#    is not there ends the start, saying so);
#  - a LAN of IPv6 only: mdbot hosts a game over the DirectPlay-like layer on a, mdbot players on
#    b and c find it by the LAN search (link-local multicast) and play it.
# Usage: lab_play_test.sh TOOLS_DIR BIN_DIR DATA_DIR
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
export MURKDEPTH_DATA=$DATA MURKDEPTH_CONFIG=$work/cfg SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

# --- the internet, IPv4: by name and by address ---
id=$("$NETLAB" up inet3 -4 --owner $$) || { echo "FAIL: inet3 not made"; exit 1; }
ids+=("$id")
"$NETLAB" hosts "$id" y "198.18.0.21 arena.lab"
"$NETLAB" exec "$id" x "$BIN/mdserver" --address udp/198.18.0.21/2000 --allow-remote --level 4 \
  >"$work/server.log" 2>&1 &
pids+=($!)
wait_log "$work/server.log" "listening on" || bad "mdserver did not start: $(cat "$work/server.log")"
"$NETLAB" exec "$id" y "$BIN/mdbot" --allow-remote --server udp/arena.lab/2000 --out "$work/y.out" --name BYNAME \
  --frames 120 --max-seconds 600 --config "$work/cfg" >"$work/y.log" 2>&1 &
by_name=$!
"$NETLAB" exec "$id" z "$BIN/mdbot" --allow-remote --server udp/198.18.0.21/2000 --out "$work/z.out" --name BYADDR \
  --frames 120 --max-seconds 600 --config "$work/cfg" >"$work/z.log" 2>&1 &
by_addr=$!
wait $by_name || bad "mdbot on y did not play through arena.lab (exit $?): $(tail -3 "$work/y.log")"
wait $by_addr || bad "mdbot on z did not play through 198.18.0.21 (exit $?): $(tail -3 "$work/z.log")"
# The game's --connect: a name of the lab's hosts file is looked up; one that is not there says so.
MURKDEPTH_QUIT_AFTER_PASSES=2 MURK_DP_LAN=0 "$NETLAB" exec "$id" y "$BIN/murkdepth" --connect nosuch.lab noad \
  >"$work/g1.log" 2>&1
rc=$?
[[ $rc == 2 ]] || bad "--connect nosuch.lab: exit $rc, want 2"
grep -q "cannot join nosuch.lab: no computer of that name" "$work/g1.log" || bad "--connect nosuch.lab said: $(cat "$work/g1.log")"
MURKDEPTH_QUIT_AFTER_PASSES=2 MURK_DP_LAN=0 "$NETLAB" exec "$id" y "$BIN/murkdepth" --connect arena.lab:2000 noad \
  >"$work/g2.log" 2>&1
rc=$?
[[ $rc == 0 ]] || bad "--connect arena.lab:2000: exit $rc: $(tail -3 "$work/g2.log")"
# Outside the lab the name is unknown.
MURKDEPTH_QUIT_AFTER_PASSES=2 MURK_DP_LAN=0 "$BIN/murkdepth" --connect arena.lab noad >"$work/g3.log" 2>&1
[[ $? == 2 ]] || bad "arena.lab was known outside the lab"
"$NETLAB" down "$id"

# --- a LAN of IPv6 only: the LAN search over multicast, the game over IPv6 ---
id=$("$NETLAB" up lan3 -6 --owner $$) || { echo "FAIL: lan3 -6 not made"; exit 1; }
ids+=("$id")
# The host plays until both players are done (killed then), however long they take to come.
MURK_DP_LAN=1 "$NETLAB" exec "$id" a "$BIN/mdbot" --dplay-host REEF --out "$work/a.out" --name HOST \
  --frames 0 --max-seconds 900 --config "$work/cfg" >"$work/a.log" 2>&1 &
host=$!
pids+=($host)
wait_log "$work/a.out" "^placed" || bad "the host on a did not start: $(tail -3 "$work/a.log")"
for x in b c; do
  MURK_DP_LAN=1 "$NETLAB" exec "$id" "$x" "$BIN/mdbot" --dplay-join REEF --out "$work/$x.out" --name "P$x" \
    --frames 150 --max-seconds 600 --retries 3 --config "$work/cfg" >"$work/$x.log" 2>&1 &
  eval "join_$x=\$!"
done
wait "$join_b" || bad "mdbot on b did not play a's game (exit $?): $(tail -3 "$work/b.log")"
wait "$join_c" || bad "mdbot on c did not play a's game (exit $?): $(tail -3 "$work/c.log")"
stop_children "$host"
wait "$host" 2>/dev/null
[[ $fail == 0 ]] && echo "lab play: all well"
exit $fail
