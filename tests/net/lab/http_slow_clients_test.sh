#!/usr/bin/env bash
# Slow clients against the list's web server over IPv6: on lan3, a serves the list
# (2001:db8:1::1); b holds 64 half-open connections from each of 70 addresses of one /64
# (2001:db8:7::1-70: 4,480, more than the server's 4,096 connections); c (2001:db8:1::3, another
# /64) fetches the list with mdlist --query within its 5 s bound, while b is still holding.
# Usage: http_slow_clients_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_HTTP_HOLD
. "$(dirname "$0")/lab_common.sh"
HOLD=$4
id=$("$NETLAB" up lan3 -6 --owner $$) || { echo "FAIL: lan3 -6 not made"; exit 1; }
# The attackers' /64 on b, on-link for a too (nodad: usable at once).
sources=()
for i in $(seq 70); do sources+=("2001:db8:7::$i"); done
"$NETLAB" exec "$id" b sh -c 'for a; do ip -6 addr add "$a/64" dev eth0 nodad || exit 1; done' sh "${sources[@]}" ||
  bad "the attackers' addresses not added"
"$NETLAB" exec "$id" a ip -6 addr add 2001:db8:7::ffff/64 dev eth0 nodad || bad "a's address not added"
"$NETLAB" exec "$id" a "$BIN/mdlist" --address "udp/[2001:db8:1::1]/4000" >"$work/list.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "players fetch" "$work/list.log" && break; sleep 0.1; done
grep -q "players fetch http://\[2001:db8:1::1\]:4000/games.json" "$work/list.log" ||
  bad "mdlist said: $(cat "$work/list.log")"
"$NETLAB" exec "$id" b "$HOLD" 2001:db8:1::1 4000 64 "${sources[@]}" >"$work/hold.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q "^ended" "$work/hold.log" && break; sleep 0.1; done
echo "--- the attacker: $(cat "$work/hold.log")"
grep -q "^ended [0-9]* of 4480" "$work/hold.log" || bad "the attacker did not hold its connections"
# The player, while the attacker still holds what the server left it.
t0=$(date +%s%N); "$NETLAB" exec "$id" c "$BIN/mdlist" --query "http://[2001:db8:1::1]:4000/games.json" --timeout 5000 \
  >"$work/query.log" 2>&1
rc=$?; echo "query took $(( ($(date +%s%N) - t0) / 1000000 )) ms: $(cat "$work/query.log")"
[[ $rc == 0 ]] || bad "the player got no list (exit $rc): $(cat "$work/query.log")"
kill -0 "${pids[1]}" 2>/dev/null || bad "the attacker had stopped: $(cat "$work/hold.log")"
exit $fail
