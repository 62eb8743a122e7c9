#!/usr/bin/env bash
# Three computers on a LAN, no settings: on each computer in turn the game itself, in a window on
# a virtual display inside that computer's namespace, shows on its join page the games the other
# two host, and a person's keys join one of them: its host sees the player come in (mdbot's
# record, or the hosting game's own recording). The hosts are mdbot, and in the IPv4 rounds one
# of them the game itself, hosting from its menus.
# IPv4 (broadcast) for a and b, IPv6 only (link-local multicast) for c. Nothing of the lab is left
# behind.
# Usage: join_page_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_JOIN_PAGE
# LAB_KEEP_SHOTS=DIR keeps the pictures the games were read from (PPM) in DIR.
set -uo pipefail
NETLAB=$1/netlab
BIN=$2
DATA=$3
DRIVER=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }
. "$(dirname "$0")/lab_wait.sh"
"$NETLAB" check >/dev/null || exit 1
work=$(mktemp -d)
ids=()
hosts=()
cleanup() {
  stop_children "${hosts[@]}"
  wait 2>/dev/null
  for i in "${ids[@]}"; do "$NETLAB" down "$i"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The games mdbot hosts are named by one letter repeated, each of a length of its own; the game
# hosts under its default name (MURK-DEPTH). The page is read by the names' lengths.
declare -A NAME=([a]=AAA [b]=BBBBB [c]=CCCCCCC)
GAME_NAME=MURK-DEPTH
# Nothing about the network is set for the game: no address of any host (only the LAN search
# can find them), and the search at the game's own default (on).
game_env=(env -u MURK_DP_LAN -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS -u MURK_UDP_SERVER)

# ID NODE TAKE [--game-host X] HOST_NODE...: the game on NODE takes the game hosted on TAKE;
# mdbot hosts on the host nodes, the game itself (driven from its menus, recording) on X.
round() {
  local id=$1 node=$2 take=$3 x games="" out game_host="" game_pid=""
  shift 3
  if [[ $1 == --game-host ]]; then game_host=$2; shift 2; fi
  hosts=()
  if [[ -n $game_host ]]; then
    mkdir -p "$work/shots-$node-host-$game_host"
    "${game_env[@]}" LAB_READY="$work/$node-host.ready" LAB_STOP="$work/$node-host.stop" \
      LAB_EXPECT_JOIN=$([[ $take == "$game_host" ]] && echo 1 || echo 0) \
      LAB_SHOTS="$work/shots-$node-host-$game_host" \
      "$NETLAB" exec "$id" "$game_host" "$DRIVER" --gtest_filter='LabHostGame.*' >"$work/$node-host-game.log" 2>&1 &
    game_pid=$!
    games+="$GAME_NAME=- "
  fi
  for x in "$@"; do
    out=$work/$node-host-$x.out
    mkdir -p "$work/cfg-$node-$x"
    MURK_DP_LAN=1 "$NETLAB" exec "$id" "$x" "$BIN/mdbot" --dplay-host "${NAME[$x]}" --name "HOST$x" \
      --out "$out" --frames 0 --max-seconds 3600 --data "$DATA" --config "$work/cfg-$node-$x" \
      >"$work/$node-host-$x.log" 2>&1 &
    hosts+=($!)
    games+="${NAME[$x]}=$out "
  done
  for x in "$@"; do
    out=$work/$node-host-$x.out
    wait_log "$out" "^placed"
    grep -q "^placed" "$out" 2>/dev/null || bad "the host on $x did not start: $(tail -3 "$work/$node-host-$x.log")"
  done
  if [[ -n $game_pid ]]; then
    game_hosts() { [[ -e $work/$node-host.ready ]] || ! kill -0 "$game_pid" 2>/dev/null; }
    wait_for 900 game_hosts
    [[ -e $work/$node-host.ready ]] || bad "the game on $game_host did not host: $(grep -v '^\[ \|^$' "$work/$node-host-game.log" | tail -20)"
  fi
  mkdir -p "$work/shots-$node"
  local take_name=${NAME[$take]}
  [[ $take == "$game_host" ]] && take_name=$GAME_NAME
  "${game_env[@]}" LAB_GAMES="$games" LAB_JOIN="$take_name" LAB_SHOTS="$work/shots-$node" \
    "$NETLAB" exec "$id" "$node" "$DRIVER" --gtest_filter='LabJoinPage.*' >"$work/$node-driver.log" 2>&1 ||
    bad "the game on $node: $(grep -v '^\[ \|^$' "$work/$node-driver.log" | tail -40)"
  if [[ -n $game_pid ]]; then
    touch "$work/$node-host.stop"
    wait "$game_pid" || bad "the game hosting on $game_host: $(grep -v '^\[ \|^$' "$work/$node-host-game.log" | tail -20)"
  fi
  if [[ -n ${LAB_KEEP_SHOTS:-} ]]; then cp -r "$work"/shots-$node* "$LAB_KEEP_SHOTS/"; fi
  stop_children "${hosts[@]}"
  wait "${hosts[@]}" 2>/dev/null
  hosts=()
}

id=$("$NETLAB" up lan3 -4 --owner $$) || { echo "FAIL: lan3 -4 not made"; exit 1; }
ids+=("$id")
round "$id" a c --game-host b c
round "$id" b a --game-host a c
"$NETLAB" down "$id"

id=$("$NETLAB" up lan3 -6 --owner $$) || { echo "FAIL: lan3 -6 not made"; exit 1; }
ids+=("$id")
round "$id" c b a b
"$NETLAB" down "$id"

# Nothing of the runs is left: no namespace, no record, no hosts file (veths live in the
# namespaces). Counted by the runs' own names: another lab run on the machine is no leak of this one.
for i in "${ids[@]}"; do
  left=$( (ip netns list | awk '{print $1}' | grep "^mdl-$i-" || true; ls -d "/run/netlab/$i" /etc/netns/mdl-"$i"-* 2>/dev/null || true) | wc -l)
  [[ $left == 0 ]] || bad "the lab run $i left $left namespaces or files behind"
done
[[ $fail == 0 ]] && echo "join page on the LAN: all well"
exit $fail
