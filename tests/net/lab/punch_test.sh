#!/usr/bin/env bash
# Hole punching through the list service: the homes topology (IPv4), no port mapping. mdserver on
# h1 behind r1 (a port-keeping NAT), announcing to a list service in the internet; a player
# (mdbot) in the internet asks the list to introduce it, from the port it then plays on:
#  - a host that takes introductions (--punch) sends the player a few datagrams from its game
#    port, which opens r1 to the player, and the player joins and plays;
#  - a host that does not is not told: it sends the player nothing and the same join fails.
# The list's check tells each host what a player can expect: the one that takes introductions
# "reachable through introduction only" (its port answers once it sent to the check: r1 keeps the
# port), the other "not reachable"; one behind the symmetric NAT of r2 that takes introductions
# still "not reachable" (r2 gives the check another port); `mdlist --reach` shows the same.
# Usage: punch_test.sh TOOLS_DIR BIN_DIR DATA_DIR
. "$(dirname "$0")/lab_common.sh"
mkdir -p "$work/cfg"
export MURKDEPTH_DATA=$DATA MURKDEPTH_CONFIG=$work/cfg SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }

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
  bad "mdlist --reach showed \"$got\" for $1, want $2"
}
server() {  # LOG OPTIONS... (NODE and ADDRESS: where; h1 and 198.19.1.2 by default)
  local log=$1
  shift
  "$NETLAB" exec "$id" "${NODE:-h1}" "$BIN/mdserver" --address "udp/${ADDRESS:-198.19.1.2}/2000" --allow-remote --level 4 --port-mapping off \
    "${LIST[@]}" "$@" >"$log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
}
join() {  # GAME FRAMES MAX_SECONDS
  ns inet "$BIN/mdbot" --punch "${LIST[@]}" --find "$1" --out "$work/$1.out" --name "P$1" \
    --frames "$2" --max-seconds "$3" --config "$work/cfg" >"$work/$1.bot.log" 2>&1
}
stop_server() {
  stop_children -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null
}

# A host that takes introductions: joined through one.
server "$work/open.log" --punch --name OPEN
wait_log "$work/open.log" "reachable" || bad "open: not listed: $(cat "$work/open.log")"
grep -q "mdserver: reachable through introduction only: the game port answered the check of udp/198.18.0.1/4000 after" \
  "$work/open.log" || bad "open: the check found: $(grep reachable "$work/open.log")"
reach_is OPEN introduction-only
join OPEN 60 40 || bad "open: the player did not join through the introduction: $(tail -5 "$work/OPEN.bot.log")"
grep -q "mdbot: introduction to udp/198.18.0.11/2000 from port [0-9]*: introduced; 3 datagrams from the host" \
  "$work/OPEN.bot.log" || bad "open: the player saw: $(grep introduction "$work/OPEN.bot.log")"
grep -q "mdserver: introduced to udp/198.18.0.1/[0-9]* by udp/198.18.0.1/4000: 3 datagrams sent" "$work/open.log" ||
  bad "open: the server logged: $(cat "$work/open.log")"
grep -q "joined" "$work/open.log" || bad "open: no join in the server's log"
stop_server

# A host that does not: not told, sends nothing, cannot be joined.
server "$work/closed.log" --name CLOSED
wait_log "$work/closed.log" "reachable" || bad "closed: not listed: $(cat "$work/closed.log")"
grep -q "mdserver: not reachable" "$work/closed.log" || bad "closed: the check found: $(grep reachable "$work/closed.log")"
reach_is CLOSED not-reachable
join CLOSED 30 8 && bad "closed: a player joined a host behind its router that takes no introductions"
grep -q "mdbot: introduction to udp/198.18.0.11/2000 from port [0-9]*: refused (the host takes no introductions); 0 datagrams from the host" \
  "$work/CLOSED.bot.log" || bad "closed: the player saw: $(grep introduction "$work/CLOSED.bot.log")"
grep -q "introduced" "$work/closed.log" && bad "closed: the host was told: $(cat "$work/closed.log")"
stop_server

# Behind the symmetric NAT of r2, taking introductions: the check's knock does not help.
NODE=h2 ADDRESS=198.19.2.2 server "$work/sym.log" --punch --name SYMMETRIC
wait_log "$work/sym.log" "reachable" || bad "symmetric: not listed: $(cat "$work/sym.log")"
grep -q "mdserver: not reachable" "$work/sym.log" || bad "symmetric: the check found: $(grep reachable "$work/sym.log")"
reach_is SYMMETRIC not-reachable
stop_server
echo "--- what each side saw"
grep -h "introduc\|joined\|reachable" "$work/open.log" "$work/OPEN.bot.log" "$work/closed.log" "$work/CLOSED.bot.log" \
  "$work/sym.log"
[[ $fail == 0 ]] && echo "punch: all well"
exit $fail
