#!/usr/bin/env bash
# Three computers on a LAN, no addresses configured: each hosts a session, and each one's search
# lists the other two's (IPv4 broadcast, IPv6 link-local multicast), and joins one. With the search
# turned off, nothing of the LAN is found.
# Usage: lan_search_test.sh TOOLS_DIR LAB_DPLAY
set -uo pipefail
NETLAB=$1/netlab
PROG=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }
"$NETLAB" check >/dev/null || exit 1
ids=()
trap 'for i in "${ids[@]}"; do "$NETLAB" down "$i"; done' EXIT

run() {  # FAMILY
  local fam=$1 id x y out
  id=$("$NETLAB" up lan3 $fam --owner $$) || { bad "lan3 $fam not made"; return; }
  ids+=("$id")
  local dir pids=()
  dir=$(mktemp -d)
  for x in a b c; do
    MURK_DP_LAN=1 "$NETLAB" exec "$id" "$x" "$PROG" host "GAME-$x" 20 >"$dir/$x.host" 2>&1 &
    pids+=($!)
  done
  sleep 1
  for x in a b c; do
    MURK_DP_LAN=1 "$NETLAB" exec "$id" "$x" "$PROG" find >"$dir/$x.find" 2>&1
    for y in a b c; do
      grep -qx "session GAME-$y" "$dir/$x.find" || bad "lan3 $fam: $x does not list GAME-$y: $(tr '\n' ' ' <"$dir/$x.find")"
    done
  done
  # a joins b's game, c joins a's.
  MURK_DP_LAN=1 "$NETLAB" exec "$id" a "$PROG" find GAME-b >"$dir/ab" 2>&1 || bad "lan3 $fam: a could not join GAME-b: $(tr '\n' ' ' <"$dir/ab")"
  MURK_DP_LAN=1 "$NETLAB" exec "$id" c "$PROG" find GAME-a >"$dir/ca" 2>&1 || bad "lan3 $fam: c could not join GAME-a: $(tr '\n' ' ' <"$dir/ca")"
  sleep 0.5
  grep -q "^word hello" "$dir/b.host" || bad "lan3 $fam: b's host heard no word from its player"
  grep -q "^word hello" "$dir/a.host" || bad "lan3 $fam: a's host heard no word from its player"
  # The search off: only this computer's own game (127.0.0.1) is found.
  MURK_DP_LAN=0 "$NETLAB" exec "$id" b "$PROG" find >"$dir/off" 2>&1
  grep -q "GAME-a\|GAME-c" "$dir/off" && bad "lan3 $fam: with MURK_DP_LAN=0, b still found the LAN's games"
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  "$NETLAB" down "$id"
  rm -rf "$dir"
}

run -4
run -6
[[ $fail == 0 ]] && echo "lan search: all well"
exit $fail
