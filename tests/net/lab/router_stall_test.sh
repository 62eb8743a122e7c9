#!/usr/bin/env bash
# A home router that stalls or lies: the tests' fake router in r1 of the homes topology (IPv4),
# answering the SSDP group on its LAN, and mdserver on h1 behind it with --port-mapping upnp:
#  - a description sent one byte a second: mdserver ends within 3 s of SIGTERM, both while it waits
#    for the router's first answer before announcing and after;
#  - a removal the router never answers: mdserver ends within 3 s of SIGTERM and says the mapping
#    is left to expire with its lease;
#  - a loopback outside address: not mapped, said in words;
#  - no route for the search: said in words, and no line of the UPnP library in the output.
# Usage: router_stall_test.sh TOOLS_DIR BIN_DIR FAKE_ROUTER
. "$(dirname "$0")/lab_common.sh"
FAKE=$3
id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }

wait_log() {  # LOG PATTERN: up to 10 s
  for _ in $(seq 100); do grep -q -- "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
fake() {  # LOG OPTIONS...: the fake router in r1, once it listens
  local log=$1
  shift
  "$NETLAB" exec "$id" r1 "$FAKE" --ip 198.19.1.1 --ssdp-group "$@" >"$log" 2>&1 &
  fake_pid=$!
  pids+=($fake_pid)
  wait_log "$log" "fake router: ready" || bad "the fake router did not start: $(cat "$log")"
}
stop_fake() { kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; }
server() {  # LOG OPTIONS...
  local log=$1
  shift
  "$NETLAB" exec "$id" h1 "$BIN/mdserver" --address "${ADDRESS:-udp/198.19.1.2/2000}" --allow-remote --no-world --port-mapping upnp "$@" >"$log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
}
ends_soon() {  # WHAT LOG: SIGTERM, and the server is gone within 3 s
  local t0 ms
  t0=$(date +%s%N)
  kill -TERM "$server_pid"
  for _ in $(seq 200); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
  ms=$((($(date +%s%N) - t0) / 1000000))
  if kill -0 "$server_pid" 2>/dev/null; then
    bad "$1: mdserver still runs 10 s after SIGTERM: $(cat "$2")"
    kill -KILL "$server_pid"
  elif ((ms > 3000)); then
    bad "$1: mdserver took $ms ms to end after SIGTERM: $(cat "$2")"
  fi
  wait "$server_pid" 2>/dev/null
  echo "$1: ended $ms ms after SIGTERM"
}

# A description one byte a second: SIGTERM while mdserver waits for the router's first answer
# before announcing to a list (none listens there: the wait is what matters), then without a list.
for list in yes no; do
  fake "$work/drip-fake-$list.log" --description drip
  args=()
  [[ $list == yes ]] && args=(--list udp/198.18.0.1/4000)
  server "$work/drip-$list.log" "${args[@]}"
  wait_log "$work/drip-fake-$list.log" "GET /rootDesc.xml" || bad "drip: the router was not asked: $(cat "$work/drip-$list.log")"
  ends_soon "drip (list $list)" "$work/drip-$list.log"
  grep -q "mdserver: stopped on signal 15" "$work/drip-$list.log" || bad "drip: no clean stop: $(cat "$work/drip-$list.log")"
  stop_fake
done

# Mapped, then the removal never answered: left to its lease, in words.
fake "$work/silent-fake.log" --removal silent
server "$work/silent.log"
wait_log "$work/silent.log" "mapped by UPnP" || bad "silent removal: not mapped: $(cat "$work/silent.log")"
grep -q "UDP port 2000 mapped by UPnP (http://198.19.1.1:[0-9]*/ctl/IPConn for 198.19.1.2): outside 198.18.0.11:2000" \
  "$work/silent.log" || bad "silent removal: the server logged: $(cat "$work/silent.log")"
ends_soon "silent removal" "$work/silent.log"
grep -q "UDP port 2000 mapping not removed: UPnP: the router did not answer within 2 s; mapping left to expire with its lease (3600 s)" \
  "$work/silent.log" || bad "silent removal: the server logged: $(cat "$work/silent.log")"
stop_fake

# A loopback outside address: not mapped, in words.
fake "$work/loop-fake.log" --outside 127.0.0.1
server "$work/loop.log"
wait_log "$work/loop.log" "not mapped" || bad "loopback: no answer logged: $(cat "$work/loop.log")"
grep -q "UDP port 2000 not mapped: UPnP: http://198.19.1.1:[0-9]*/ctl/IPConn gave an unusable outside address (loopback)" \
  "$work/loop.log" || bad "loopback: the server logged: $(cat "$work/loop.log")"
ends_soon "loopback" "$work/loop.log"
stop_fake

# No route for the search (h1 loses its default route; the server on every address, so the search
# names no interface): said in the server's words only.
ns h1 ip route del default
ADDRESS=udp/0.0.0.0/2000 server "$work/noroute.log"
wait_log "$work/noroute.log" "not mapped" || bad "no route: no answer logged: $(cat "$work/noroute.log")"
grep -q "UDP port 2000 not mapped: UPnP: search not sent: Network is unreachable" "$work/noroute.log" ||
  bad "no route: the server logged: $(cat "$work/noroute.log")"
grep -q "^sendto\|^recv\|^select\|^poll\|^socket" "$work/noroute.log" && bad "no route: library lines in the output: $(cat "$work/noroute.log")"
ends_soon "no route" "$work/noroute.log"

[[ $fail == 0 ]] && echo "router stall: all well"
exit $fail
