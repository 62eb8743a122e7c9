#!/usr/bin/env bash
# A game hosted from the menus behind a home router: the homes topology (IPv4) with both home
# routers keeping ports (--cones), a list service in the internet, the game (in a window on a
# virtual display inside h1's namespace, keys as a person's) hosting a public stand-alone game
# that takes introductions, behind r1, no port mapping:
#  - its stop-server page says "reachable through introduction only";
#  - a player on h2 (behind r2) that finds it on the list and asks no introduction never finds
#    it: r1 keeps the search out;
#  - a player that asks the list for an introduction from the socket it searches from (mdbot
#    --punch) finds it, joins and plays; the game logs the introduction.
# Usage: host_page_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_JOIN_PAGE
# LAB_KEEP=DIR keeps the logs and the pictures of the page.
. "$(dirname "$0")/lab_common.sh"
DRIVER=$4
id=$("$NETLAB" up homes -4 --cones --owner $$) || { echo "FAIL: homes not made"; exit 1; }
"$NETLAB" exec "$id" inet "$BIN/mdlist" --address udp/198.18.0.1/4000 --ttl 10 >"$work/mdlist.log" 2>&1 &
pids+=($!)
sleep 0.5
mkdir -p "$work/shots" "$work/cfg"
env -u MURK_DP_LAN -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS -u MURK_UDP_SERVER \
  MURK_PORT_MAPPING=0 LAB_LIST=udp/198.18.0.1/4000 LAB_EXPECT_REACH=introduction LAB_SHOTS="$work/shots" \
  LAB_READY="$work/host.ready" LAB_STOP="$work/host.stop" \
  "$NETLAB" exec "$id" h1 "$DRIVER" --gtest_filter='LabHostPage.*' >"$work/driver.log" 2>&1 &
driver=$!
for _ in $(seq 900); do [[ -s $work/host.ready ]] && break; kill -0 $driver 2>/dev/null || break; sleep 0.2; done
if [[ -s $work/host.ready ]]; then
  game_log=$(sed -n 2p "$work/host.ready")
  # The player on h2 searches from a socket on every address (the LAN search's), as the game does.
  join() {  # NAME OPTIONS...: mdbot's exit status; its output in $work/NAME.log
    local name=$1
    shift
    MURK_DP_LAN=1 "$NETLAB" exec "$id" h2 env -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS \
      "$BIN/mdbot" --list udp/198.18.0.1/4000 --find MURK-DEPTH --out "$work/$name.out" --name "$name" \
      --data "$DATA" --config "$work/cfg" --timeout NetJoinSilenceMs=4000 "$@" >"$work/$name.log" 2>&1
  }
  join SHUT --frames 30 --max-seconds 10
  rc=$?
  [[ $rc != 0 ]] && ! grep -q "^joined_ms" "$work/SHUT.out" ||
    bad "a player that asked no introduction got in (exit $rc): $(tail -3 "$work/SHUT.log")"
  join PUNCHED --frames 60 --max-seconds 60 --punch
  rc=$?
  [[ $rc == 0 ]] || bad "the player asking an introduction did not join (exit $rc): $(tail -5 "$work/PUNCHED.log")"
  grep -q "mdbot: introduction to udp/198.18.0.11/[0-9]* from port [0-9]*: introduced;" "$work/PUNCHED.log" ||
    bad "the player saw: $(grep introduction "$work/PUNCHED.log")"
  grep -q "^F 60 " "$work/PUNCHED.out" 2>/dev/null || bad "the player did not play 60 frames"
  grep -q "murkdepth: introduced to udp/198.18.0.12/[0-9]* by udp/198.18.0.1/4000" "$game_log" ||
    bad "the game logged no introduction of the player: $(grep introduc "$game_log")"
  echo "--- host"
  grep -h "reachable\|introduc" "$game_log"
  echo "--- player without an introduction"
  grep -h "mdbot:\|^failed" "$work/SHUT.log" "$work/SHUT.out" 2>/dev/null
  echo "--- player with one"
  grep -h "mdbot:\|^joined_ms" "$work/PUNCHED.log" "$work/PUNCHED.out" 2>/dev/null
else
  bad "the game never hosted"
fi
touch "$work/host.stop"
wait $driver || bad "the host page: $(grep -v '^\[ \|^$' "$work/driver.log" | tail -30)"
[[ $fail == 0 ]] && echo "host page: all well"
exit $fail
