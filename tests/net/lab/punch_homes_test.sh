#!/usr/bin/env bash
# Joining hosts at home through the list service (IPv4, no port mapping), a list service in the
# internet, what each side says:
#  - both behind port-keeping home routers (homes --cones): mdserver --punch on h1, a player
#    (mdbot --punch) on h2 is introduced, both send, the player joins and plays; without the
#    host's --punch the same join fails and the player is told why (exit 10); the list tells the
#    host "reachable through introduction only";
#  - a host behind the symmetric NAT of r2 (homes): the list tells it "not reachable"; a player
#    in the internet is introduced, but the host's datagrams come from another port than its
#    game's: the join fails and the player is told so in words (exit 10);
#  - a host in the internet: reachable, joined straight from the list.
# Usage: punch_homes_test.sh TOOLS_DIR BIN_DIR DATA_DIR
. "$(dirname "$0")/lab_common.sh"
mkdir -p "$work/cfg"
export MURKDEPTH_DATA=$DATA MURKDEPTH_CONFIG=$work/cfg SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
LIST=(--list udp/198.18.0.1/4000)

lab() {  # OPTIONS...: a homes topology with a list service in its internet
  [[ -n $id ]] && "$NETLAB" down "$id"
  id=$("$NETLAB" up homes -4 "$@" --owner $$) || { echo "FAIL: homes $* not made"; exit 1; }
  "$NETLAB" exec "$id" inet "$BIN/mdlist" --address udp/198.18.0.1/4000 --ttl 10 >>"$work/mdlist.log" 2>&1 &
  pids+=($!)
}
server() {  # NODE ADDRESS NAME OPTIONS...: the log is $work/NAME.log
  local node=$1 address=$2 name=$3
  shift 3
  "$NETLAB" exec "$id" "$node" "$BIN/mdserver" --address "$address" --allow-remote --level 4 --port-mapping off \
    "${LIST[@]}" --name "$name" "$@" >"$work/$name.log" 2>&1 &
  server_pid=$!
  pids+=($server_pid)
  wait_log "$work/$name.log" "reachable" || bad "$name: no word of the list's check: $(cat "$work/$name.log")"
}
join() {  # NODE GAME FRAMES OPTIONS...: mdbot's exit status; its output in $work/GAME.bot.log
  local node=$1 game=$2 frames=$3
  shift 3
  # The list's pages follow its table a moment later.
  listed() { "$NETLAB" exec "$id" "$node" "$BIN/mdlist" --query udp/198.18.0.1/4000 2>/dev/null | grep -q "	$game	"; }
  wait_for "$LAB_WAIT_BOUND" listed
  "$NETLAB" exec "$id" "$node" "$BIN/mdbot" "${LIST[@]}" --find "$game" --out "$work/$game.out" --name "P$game" \
    --frames "$frames" --max-seconds 40 --timeout NetJoinSilenceMs=4000 --config "$work/cfg" "$@" \
    >"$work/$game.bot.log" 2>&1
}
stop_server() {
  stop_children -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null
}
saw() {  # GAME: what both sides said, for the log of the test
  echo "--- $1: host"
  grep -h "reachable\|introduc\|joined" "$work/$1.log"
  echo "--- $1: player"
  grep -h "mdbot:" "$work/$1.bot.log"
}

# Both behind port-keeping home routers.
lab --cones
server h1 udp/198.19.1.2/2000 CONES --punch
grep -q "mdserver: reachable through introduction only" "$work/CONES.log" ||
  bad "cones: the host was not told it is reachable through introduction only"
join h2 CONES 60 --punch || bad "cones: the player did not join through the introduction: $(tail -5 "$work/CONES.bot.log")"
grep -q "mdbot: introduction to udp/198.18.0.11/2000 from port [0-9]*: introduced" "$work/CONES.bot.log" ||
  bad "cones: the player saw: $(grep introduction "$work/CONES.bot.log")"
grep -q "mdserver: introduced to udp/198.18.0.12/[0-9]* by udp/198.18.0.1/4000: 3 datagrams sent" "$work/CONES.log" ||
  bad "cones: the host logged: $(cat "$work/CONES.log")"
grep -q "^F 60 " "$work/CONES.out" || bad "cones: the player did not play 60 frames"
saw CONES
stop_server
# The same host without --punch: the player's datagrams stay outside r1.
server h1 udp/198.19.1.2/2000 CLOSED
join h2 CLOSED 30 --punch
rc=$?
[[ $rc == 10 ]] || bad "closed: mdbot exit $rc, want 10 (cannot reach)"
grep -q "mdbot: cannot reach udp/198.18.0.11/2000: the host takes no introductions" "$work/CLOSED.bot.log" ||
  bad "closed: the player was told: $(grep mdbot: "$work/CLOSED.bot.log")"
saw CLOSED
stop_server

# Behind the symmetric NAT of r2: the host's datagrams leave r2 from another port than its game's.
lab
server h2 udp/198.19.2.2/2000 SYMMETRIC --punch
grep -q "mdserver: not reachable: the game port did not answer the check" "$work/SYMMETRIC.log" ||
  bad "symmetric: the host logged: $(cat "$work/SYMMETRIC.log")"
join inet SYMMETRIC 30 --punch
rc=$?
[[ $rc == 10 ]] || bad "symmetric: mdbot exit $rc, want 10 (cannot reach)"
grep -q "mdbot: cannot reach udp/198.18.0.12/2000: the host did not answer the introduction from its game port (its router gives each destination another port)" \
  "$work/SYMMETRIC.bot.log" || bad "symmetric: the player was told: $(grep mdbot: "$work/SYMMETRIC.bot.log")"
grep -q "mdserver: introduced to udp/198.18.0.1/[0-9]* by udp/198.18.0.1/4000: 3 datagrams sent" "$work/SYMMETRIC.log" ||
  bad "symmetric: the host logged: $(cat "$work/SYMMETRIC.log")"
grep -q "joined" "$work/SYMMETRIC.log" && bad "symmetric: a player joined"
saw SYMMETRIC
stop_server

# A host in the internet: reachable, joined from the list as it stands.
server inet udp/198.18.0.1/2000 PUBLIC
grep -q "mdserver: reachable from the internet" "$work/PUBLIC.log" || bad "public: the host logged: $(cat "$work/PUBLIC.log")"
join h1 PUBLIC 60 || bad "public: the player did not join: $(tail -3 "$work/PUBLIC.bot.log")"
grep -q "^F 60 " "$work/PUBLIC.out" || bad "public: the player did not play 60 frames"
saw PUBLIC
stop_server
[[ $fail == 0 ]] && echo "punch at home: all well"
exit $fail
