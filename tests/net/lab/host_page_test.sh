#!/usr/bin/env bash
# A game hosted from the menus behind a home router: the homes topology (IPv4) with both home
# routers keeping ports (--cones), a list service in the internet, the game (in a window on a
# virtual display inside h1's namespace, keys as a person's) hosting a public stand-alone game
# behind r1, no port mapping. Players on h2, behind r2:
#  - the host takes introductions: its stop-server page says "reachable through introduction
#    only"; a player that finds it on the list and asks no introduction (mdbot) never finds it,
#    r1 keeps the search out; a player that asks one from the socket it searches from (mdbot
#    --punch) finds it, joins and plays; the game itself on h2 (its join page, keys) shows it,
#    and taking it joins it;
#  - the host takes none: its page says "not reachable: ..." and "takes no introductions"; the
#    game on h2 shows no row and says "1 unreachable".
# Usage: host_page_test.sh TOOLS_DIR BIN_DIR DATA_DIR LAB_JOIN_PAGE
# LAB_KEEP=DIR keeps the logs and the pictures.
. "$(dirname "$0")/lab_common.sh"
DRIVER=$4
LIST=udp/198.18.0.1/4000
id=$("$NETLAB" up homes -4 --cones --owner $$) || { echo "FAIL: homes not made"; exit 1; }
"$NETLAB" exec "$id" inet "$BIN/mdlist" --address $LIST --ttl 10 >"$work/mdlist.log" 2>&1 &
pids+=($!)
wait_log "$work/mdlist.log" "serving on" || bad "mdlist did not start: $(cat "$work/mdlist.log")"
mkdir -p "$work/cfg"
game_env=(env -u MURK_DP_LAN -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS -u MURK_UDP_SERVER
  MURK_PORT_MAPPING=0 LAB_LIST=$LIST)

host() {  # ROUND TAKES REACH: the game hosts on h1 until ROUND.stop; its stderr log is in $game_log
  local round=$1
  mkdir -p "$work/shots-$round-host"
  "${game_env[@]}" LAB_TAKES=$2 LAB_EXPECT_REACH=$3 LAB_SHOTS="$work/shots-$round-host" \
    LAB_READY="$work/$round.ready" LAB_STOP="$work/$round.stop" \
    "$NETLAB" exec "$id" h1 "$DRIVER" --gtest_filter='LabHostPage.*' >"$work/$round-host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 900); do [[ -s $work/$round.ready ]] && break; kill -0 $host_pid 2>/dev/null || break; sleep 0.2; done
  game_log=$(sed -n 2p "$work/$round.ready" 2>/dev/null)
  [[ -n $game_log ]] || bad "$round: the game never hosted: $(grep -v '^\[ \|^$' "$work/$round-host.log" | tail -20)"
}
host_end() {  # ROUND
  touch "$work/$1.stop"
  wait $host_pid || bad "$1: the host page: $(grep -v '^\[ \|^$' "$work/$1-host.log" | tail -30)"
}
bot() {  # NAME OPTIONS...: mdbot on h2, its exit status; its output in $work/NAME.log
  local name=$1
  shift
  # A socket on every address (the LAN search's), as the game's.
  MURK_DP_LAN=1 "$NETLAB" exec "$id" h2 env -u MURK_DP_HOSTS -u MURK_DP_BIND -u MURK_DP_PORTS \
    "$BIN/mdbot" --list $LIST --find MURK-DEPTH --out "$work/$name.out" --name "$name" \
    --data "$DATA" --config "$work/cfg" --timeout NetJoinSilenceMs=4000 "$@" >"$work/$name.log" 2>&1
}
joiner() {  # ROUND EXPECT: the game on h2, its join page
  mkdir -p "$work/shots-$1-joiner"
  "${game_env[@]}" LAB_EXPECT=$2 LAB_SHOTS="$work/shots-$1-joiner" \
    "$NETLAB" exec "$id" h2 "$DRIVER" --gtest_filter='LabJoinListed.*' >"$work/$1-joiner.log" 2>&1 ||
    bad "$1: the game on h2: $(grep -v '^\[ \|^$' "$work/$1-joiner.log" | tail -30)"
}

# The host takes introductions.
host open 1 introduction
if [[ -n $game_log ]]; then
  bot SHUT --frames 30 --max-seconds 10
  rc=$?
  [[ $rc != 0 ]] && ! grep -q "^joined_ms" "$work/SHUT.out" ||
    bad "a player that asked no introduction got in (exit $rc): $(tail -3 "$work/SHUT.log")"
  bot PUNCHED --frames 60 --max-seconds 60 --punch
  rc=$?
  [[ $rc == 0 ]] || bad "the player asking an introduction did not join (exit $rc): $(tail -5 "$work/PUNCHED.log")"
  grep -q "mdbot: introduction to udp/198.18.0.11/[0-9]* from port [0-9]*: introduced;" "$work/PUNCHED.log" ||
    bad "the player saw: $(grep introduction "$work/PUNCHED.log")"
  grep -q "^F 60 " "$work/PUNCHED.out" 2>/dev/null || bad "the player did not play 60 frames"
  joiner open joined
  grep -q "murkdepth: introduction to udp/198.18.0.11/[0-9]*: introduced" "$work/open-joiner.log" ||
    bad "the game on h2 logged no introduction: $(grep introduc "$work/open-joiner.log")"
  [[ $(grep -c "murkdepth: introduced to udp/198.18.0.12/[0-9]* by $LIST" "$game_log") -ge 2 ]] ||
    bad "the host logged fewer than two introductions of players: $(grep introduc "$game_log")"
  echo "--- host (takes introductions)"
  grep -h "reachable\|introduc" "$game_log"
  echo "--- mdbot without an introduction"
  grep -h "mdbot:\|^failed" "$work/SHUT.log" "$work/SHUT.out" 2>/dev/null
  echo "--- mdbot with one"
  grep -h "mdbot:\|^joined_ms" "$work/PUNCHED.log" "$work/PUNCHED.out" 2>/dev/null
  echo "--- the game on h2"
  grep -h "murkdepth: introduc" "$work/open-joiner.log"
fi
host_end open

# The host takes none.
host closed 0 silent
if [[ -n $game_log ]]; then
  joiner closed unreachable
  grep -q "murkdepth: introduction to udp/198.18.0.11/[0-9]*: refused (the host takes no introductions)" \
    "$work/closed-joiner.log" || bad "the game on h2 was told: $(grep introduc "$work/closed-joiner.log")"
  ! grep -q "introduced to" "$game_log" || bad "the host that takes none was told of a player"
  echo "--- host (takes none)"
  grep -h "reachable\|introduc" "$game_log"
  echo "--- the game on h2"
  grep -h "murkdepth: introduc" "$work/closed-joiner.log"
fi
host_end closed
[[ $fail == 0 ]] && echo "host page: all well"
exit $fail
