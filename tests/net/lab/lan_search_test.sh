#!/usr/bin/env bash
# Three computers on a LAN, no addresses configured: each hosts a session, and each one's search
# lists the other two's (IPv4 broadcast, IPv6 link-local multicast), and joins one. With the search
# turned off, nothing of the LAN is found.
# Every wait is for a state (a host's "hosting", a listing, a word heard); its bound only says when
# to give up, so a loaded machine is slower, not failing. A search that missed a game (its answer
# came after the search's own time) is run again within the bound.
# Usage: lan_search_test.sh TOOLS_DIR LAB_DPLAY
set -uo pipefail
NETLAB=$1/netlab
PROG=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }
"$NETLAB" check >/dev/null || exit 1
. "$(dirname "$0")/lab_wait.sh"
ids=()
run_pids=()
trap 'stop_children "${run_pids[@]}"; wait 2>/dev/null; for i in "${ids[@]}"; do "$NETLAB" down "$i"; done' EXIT

# lists_all ID NODE OUT: NODE's search lists the three games (its answer in OUT).
lists_all() {
  local y
  MURK_DP_LAN=1 "$NETLAB" exec "$1" "$2" "$PROG" find >"$3" 2>&1
  for y in a b c; do grep -qx "session GAME-$y" "$3" || return 1; done
}
joins() {  # ID NODE GAME OUT
  MURK_DP_LAN=1 "$NETLAB" exec "$1" "$2" "$PROG" find "$3" >"$4" 2>&1
}

run() {  # FAMILY
  local fam=$1 id x out
  id=$("$NETLAB" up lan3 $fam --owner $$) || { bad "lan3 $fam not made"; return; }
  ids+=("$id")
  local dir
  dir=$(mktemp -d)
  run_pids=()
  # The hosts stay until killed at the end of the round: however long the searches take.
  for x in a b c; do
    MURK_DP_LAN=1 "$NETLAB" exec "$id" "$x" "$PROG" host "GAME-$x" 3600 >"$dir/$x.host" 2>&1 &
    run_pids+=($!)
  done
  for x in a b c; do
    wait_for "$LAB_WAIT_BOUND" grep -qx "hosting GAME-$x" "$dir/$x.host" || bad "lan3 $fam: $x did not host: $(tr '\n' ' ' <"$dir/$x.host")"
  done
  for x in a b c; do
    wait_for "$LAB_WAIT_BOUND" lists_all "$id" "$x" "$dir/$x.find" ||
      bad "lan3 $fam: $x does not list the three games: $(tr '\n' ' ' <"$dir/$x.find")"
  done
  # a joins b's game, c joins a's.
  wait_for "$LAB_WAIT_BOUND" joins "$id" a GAME-b "$dir/ab" || bad "lan3 $fam: a could not join GAME-b: $(tr '\n' ' ' <"$dir/ab")"
  wait_for "$LAB_WAIT_BOUND" joins "$id" c GAME-a "$dir/ca" || bad "lan3 $fam: c could not join GAME-a: $(tr '\n' ' ' <"$dir/ca")"
  wait_for "$LAB_WAIT_BOUND" grep -q "^word hello" "$dir/b.host" || bad "lan3 $fam: b's host heard no word from its player"
  wait_for "$LAB_WAIT_BOUND" grep -q "^word hello" "$dir/a.host" || bad "lan3 $fam: a's host heard no word from its player"
  # The search off: only this computer's own game (127.0.0.1) is found.
  MURK_DP_LAN=0 "$NETLAB" exec "$id" b "$PROG" find >"$dir/off" 2>&1
  grep -qx "session GAME-b" "$dir/off" || bad "lan3 $fam: with MURK_DP_LAN=0, b did not find its own game: $(tr '\n' ' ' <"$dir/off")"
  grep -q "GAME-a\|GAME-c" "$dir/off" && bad "lan3 $fam: with MURK_DP_LAN=0, b still found the LAN's games"
  stop_children "${run_pids[@]}"
  wait "${run_pids[@]}" 2>/dev/null
  run_pids=()
  "$NETLAB" down "$id"
  rm -rf "$dir"
}

run -4
run -6
[[ $fail == 0 ]] && echo "lan search: all well"
exit $fail
