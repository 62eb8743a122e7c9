#!/usr/bin/env bash
# A game hosted from the menus (the DirectPlay-like layer) that survives its player's router: the
# homes topology (IPv4). The host in the internet (inet, 198.18.0.1, first port of the range); a
# player on h1 behind r1, a port-keeping NAT, sending a word every 100 ms that the host sends back.
# Mid-game r1 forgets its state (conntrack flushed, and its masquerade now gives ports
# 40000-40999, so the player's flow comes out from a new outside port):
#  - the host challenges the new address, the player answers, and it goes on as the same player:
#    its words keep arriving and coming back, one player joined in all, one move;
#  - a datagram of the player's, copied (sniffed on r1's wan) and sent from a third address (h2
#    behind r2) without answering, moves nothing: the stranger gets only challenges no larger than
#    what it sent, no more of them than it sent.
# Usage: dplay_router_flush_test.sh TOOLS_DIR LAB_DPLAY
. "$(dirname "$0")/lab_common.sh"
. "$(dirname "$0")/flush_common.sh"
PROG=$2
command -v conntrack >/dev/null || { echo "FAIL: conntrack missing: run tools/install-deps"; exit 1; }

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }
echoes() { grep -c '^echo ' "$work/play.log" 2>/dev/null; }
plays() { (( $(echoes) > 5 )); }

# The host outlives the player; the player plays long enough for the flush and the stranger on a
# loaded machine (the waits below end as soon as their state is there).
MURK_DP_LAN=1 ns inet "$PROG" host FLUSHGAME 70 >"$work/host.log" 2>&1 &
host=$!
pids+=($host)
wait_log "$work/host.log" "^hosting FLUSHGAME" || bad "the host did not start: $(cat "$work/host.log")"
MURK_DP_LAN=1 MURK_DP_HOSTS=198.18.0.1 ns h1 "$PROG" play FLUSHGAME 60 >"$work/play.log" 2>&1 &
player=$!
pids+=($player)
wait_for 50 plays || bad "the player behind r1 did not get into the game: $(tail -3 "$work/play.log")"

# One data datagram of the player's as it leaves r1, for the stranger.
sniff_player 47700 37 5

# r1 forgets: its state flushed, and what it gives now is another port range.
r1_forgets
at_flush=$(echoes)

# The stranger at a third address (h2, outside 198.18.0.12) sends the player's datagram five
# times and never answers.
stranger_replays 47700

# The player plays on: its words come back after the flush.
back_after_flush() { (( $(echoes) - at_flush >= 20 )); }
wait_for 60 back_after_flush
after=$(( $(echoes) - at_flush ))
(( after >= 20 )) || bad "only $after words came back to the player after the flush: $(tail -3 "$work/play.log")"
wait "$player" || bad "the player ended with $?: $(tail -3 "$work/play.log")"
wait "$host"
n=$(grep -c '^player ' "$work/host.log")
[[ $n == 1 ]] || bad "the host saw $n players join (want 1): $(grep '^player' "$work/host.log" | tr '\n' ' ')"
grep -q '^stats challenged [1-9][0-9]* moved 1 ' "$work/host.log" ||
  bad "the host did not move the player once: $(grep '^stats' "$work/host.log")"
echo "host: $(grep '^stats' "$work/host.log"); player: $at_flush words back before the flush, $after after; stranger: $(cat "$work/stranger.txt")"
[[ $fail == 0 ]] && echo "dplay router flush: all well"
exit $fail
