#!/usr/bin/env bash
# A server behind a home router that maps ports: the homes topology (IPv4), a UPnP IGD / NAT-PMP
# daemon in the router r1 (its outside address learnt from a STUN server in the internet, since it
# refuses to take a reserved one as given), mdserver on h1 behind it:
#  - without a mapping a player in the internet cannot join the router's outside port;
#  - with one (UPnP, then NAT-PMP) the server logs what the router answered, the player joins
#    through it, the mapping outlives its short lease (renewed), and SIGTERM removes it.
# A list service in the internet checks every newly listed game's port from another port and tells
# the server whether it answered: mdserver logs "reachable" with the mapping, "not reachable"
# without it and behind the symmetric NAT of r2, and `mdlist --query URL --reach` shows it per game.
# Usage: port_mapping_test.sh TOOLS_DIR BIN_DIR DATA_DIR
. "$(dirname "$0")/lab_common.sh"
for p in miniupnpd turnserver; do
  command -v $p >/dev/null || { echo "FAIL: $p missing: run tools/install-deps"; exit 1; }
done
mkdir -p "$work/cfg"
export MURKDEPTH_DATA=$DATA MURKDEPTH_CONFIG=$work/cfg SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }

source "$(dirname "$0")/router_daemon.sh"
router_daemon

# The list service (its web server on the same port over TCP).
"$NETLAB" exec "$id" inet "$BIN/mdlist" --address udp/198.18.0.1/4000 --ttl 10 >"$work/mdlist.log" 2>&1 &
pids+=($!)
LIST=(--list udp/198.18.0.1/4000)
reach_of() {  # NAME: the --reach column of the game of that name
  ns inet "$BIN/mdlist" --query http://198.18.0.1:4000/games.json --reach 2>/dev/null | awk -F'\t' -v n="$1" '$2 == n {print $NF}'
}
reach_is() {  # NAME WANT: the web list says so (it follows the table a moment later)
  local got
  reach_now() { got=$(reach_of "$1"); [[ $got == "$2" ]]; }
  wait_for "$LAB_WAIT_BOUND" reach_now "$1" "$2" && return 0
  echo "FAIL: mdlist --reach showed \"$got\" for $1, want $2"
  fail=1
}

mapped() { ns r1 nft list chain inet filter prerouting_miniupnpd 2>/dev/null | grep -q "198.19.1.2:2000"; }
# The mapping is seen within 1.5 s (less than its lease: one not renewed stays gone); a single look
# may fall between the daemon's removal and re-adding of the rule at a renewal, or lag its answer.
mapped_soon() { for _ in $(seq 15); do mapped && return 0; sleep 0.1; done; return 1; }
server() {  # LOG OPTIONS...
  local log=$1
  shift
  "$NETLAB" exec "$id" "${NODE:-h1}" "$BIN/mdserver" --address udp/198.19.1.2/2000 --allow-remote --level 4 "$@" >"$log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
}
join() {  # NAME FRAMES MAX_SECONDS
  ns inet "$BIN/mdbot" --allow-remote --server udp/198.18.0.11/2000 --out "$work/$1.out" --name "$1" \
    --frames "$2" --max-seconds "$3" --config "$work/cfg" >"$work/$1.log" 2>&1
}
stop_server() {  # LOG: SIGTERM, and the server is gone within 10 s
  stop_children -TERM "$server_pid"
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && bad "mdserver still runs 10 s after SIGTERM"
  wait "$server_pid" 2>/dev/null
}

# Without a mapping: the router drops the player's first datagram; the list's check says so.
server "$work/off.log" --port-mapping off "${LIST[@]}" --name UNMAPPED
wait_log "$work/off.log" "reachable" || bad "no word of the list's check: $(cat "$work/off.log")"
grep -q "mdserver: not reachable: the game port did not answer the check of udp/198.18.0.1/4000" "$work/off.log" ||
  bad "without a mapping the server logged: $(cat "$work/off.log")"
reach_is UNMAPPED not-reachable
join UNMAPPED 30 6 && bad "a player joined a server behind the router without a mapping"
mapped && bad "a mapping exists though the server asked for none"
grep -q "mapped\|mapping" "$work/off.log" && bad "--port-mapping off still asked: $(cat "$work/off.log")"
stop_server

for how in upnp nat-pmp; do
  want=$([[ $how == upnp ]] && echo "mapped by UPnP" || echo "mapped by NAT-PMP")
  log=$work/$how.log
  # A lease of 4 s: the mapping is there after 6 s only if it was renewed.
  server "$log" --port-mapping "$how" --port-lease 4 "${LIST[@]}" --name "MAPPED$how"
  wait_log "$log" "mapped\|not mapped"
  grep -q "UDP port 2000 $want.*outside 198.18.0.11:2000" "$log" || bad "$how: the server logged: $(cat "$log")"
  mapped_soon || bad "$how: no mapping in the router"
  wait_log "$log" "reachable" || bad "$how: no word of the list's check"
  sleep 6
  mapped_soon || bad "$how: the mapping was not renewed within its lease"
  # Checked once the mapping was there (the first announcement follows the mapping's answer or not:
  # a check that came first may say silent; the next listing of the game is checked again).
  grep -q "mdserver: reachable from the internet (the game port answered the check of udp/198.18.0.1/4000)" "$log" ||
    bad "$how: the server logged: $(cat "$log")"
  reach_is "MAPPED$how" reachable
  join "PLAYER$how" 60 40 || bad "$how: a player did not join through the mapping: $(tail -3 "$work/PLAYER$how.log")"
  stop_server
  grep -q "UDP port 2000 mapping removed" "$log" || bad "$how: no removal logged: $(tail -3 "$log")"
  mapped && bad "$how: the mapping stayed after SIGTERM"
done
# Behind the symmetric NAT of r2 (no daemon there): not reachable.
NODE=h2 server "$work/sym.log" "${LIST[@]}" --name SYMMETRIC --address udp/198.19.2.2/2000
wait_log "$work/sym.log" "reachable" || bad "symmetric: no word of the list's check: $(cat "$work/sym.log")"
grep -q "mdserver: not reachable" "$work/sym.log" || bad "symmetric: the server logged: $(cat "$work/sym.log")"
stop_server
# A server in the internet itself: reachable.
NODE=inet server "$work/public.log" "${LIST[@]}" --name PUBLIC --address udp/198.18.0.1/2000 --port-mapping off
wait_log "$work/public.log" "reachable" || bad "public: no word of the list's check: $(cat "$work/public.log")"
grep -q "mdserver: reachable from the internet" "$work/public.log" || bad "public: the server logged: $(cat "$work/public.log")"
reach_is PUBLIC reachable
stop_server
[[ $fail == 0 ]] && echo "port mapping: all well"
exit $fail
