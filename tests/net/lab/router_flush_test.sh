#!/usr/bin/env bash
# A game that survives its router: the homes topology (IPv4). mdserver in the internet (inet,
# 198.18.0.1:2000); a player (mdbot) on h1 behind r1, a port-keeping NAT, and a second player in
# inet. Mid-game r1 forgets its state (conntrack flushed, and its masquerade now gives ports
# 40000-40999, so the player's flow comes out from a new outside port):
#  - the server challenges the new address, the player answers, its session moves there: the
#    server logs the move and no leave, and both players' worlds stay equal frame by frame;
#  - a datagram of the player's, copied (sniffed on r1's wan) and sent from a third address (h2
#    behind r2) without answering the challenge, takes nothing: the stranger gets only challenges
#    no larger than what it sent, no more of them than it sent, and the player plays on.
# Usage: router_flush_test.sh TOOLS_DIR BIN_DIR DATA_DIR
. "$(dirname "$0")/lab_common.sh"
. "$(dirname "$0")/flush_common.sh"
command -v conntrack >/dev/null || { echo "FAIL: conntrack missing: run tools/install-deps"; exit 1; }
export MURKDEPTH_DATA=$DATA SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }
plays() { grep -q '^F ' "$1" 2>/dev/null; }
last_frame() { grep '^F ' "$1" 2>/dev/null | tail -1 | awk '{print $2}'; }

ns inet "$BIN/mdserver" --address udp/198.18.0.1/2000 --allow-remote --level 4 --port-mapping off \
  >"$work/server.log" 2>&1 &
server=$!
pids+=($server)
wait_log "$work/server.log" "listening on" || bad "mdserver did not start: $(cat "$work/server.log")"
bot() {  # NODE NAME SEED
  mkdir -p "$work/cfg$2"
  ns "$1" "$BIN/mdbot" --allow-remote --server udp/198.18.0.1/2000 --out "$work/$2.out" --name "$2" --seed "$3" \
    --frames 0 --end-file "$work/end" --max-seconds 900 --retries 3 --config "$work/cfg$2" >"$work/$2.log" 2>&1
}
bot h1 HOME 1 &
home=$!
pids+=($home)
wait_for "$LAB_WAIT_BOUND" plays "$work/HOME.out" || bad "the player behind r1 did not get into the game: $(tail -3 "$work/HOME.log")"
bot inet PUBLIC 2 &
public=$!
pids+=($public)
wait_for "$LAB_WAIT_BOUND" plays "$work/PUBLIC.out" || bad "the public player did not get into the game: $(tail -3 "$work/PUBLIC.log")"
old=$(grep -o 'connected from udp/198.18.0.11/[0-9]*' "$work/server.log" | head -1 | sed 's#.*/##')
[[ -n $old ]] || bad "the server saw no player from r1: $(cat "$work/server.log")"

# One datagram of the player's as it leaves r1 (its session's id in it), for the stranger.
sniff_player 2000 16

# r1 forgets: its state flushed, and what it gives now is another port range.
flushed_at=$(last_frame "$work/HOME.out")
r1_forgets
moved() { grep -q "mdserver: peer [0-9]* moved to udp/198.18.0.11/4[0-9][0-9][0-9][0-9]" "$work/server.log"; }
wait_for "$LAB_WAIT_BOUND" moved || bad "the server did not move the player to its new port: $(tail -5 "$work/server.log")"
new=$(grep -o 'moved to udp/198.18.0.11/[0-9]*' "$work/server.log" | head -1 | sed 's#.*/##')
[[ -n $new && $new != "$old" ]] || bad "the player's outside port did not change (was $old, now ${new:-none})"

# The stranger at a third address (h2, outside 198.18.0.12) sends the player's datagram five
# times and never answers.
stranger_replays 2000
grep -q "moved to udp/198.18.0.12" "$work/server.log" && bad "the stranger took the player's place: $(grep moved "$work/server.log")"

# Both play on a while (sixty frames past the flush on each), then leave together.
past_flush() { local f; for b in HOME PUBLIC; do f=$(last_frame "$work/$b.out"); (( ${f:-0} >= ${flushed_at:-0} + 60 )) || return 1; done; }
wait_for "$LAB_WAIT_BOUND" past_flush || bad "the players did not play sixty frames past the flush"
cp "$work/server.log" "$work/server.before-end.log"
last=0
for b in HOME PUBLIC; do
  f=$(last_frame "$work/$b.out")
  [[ -n $f && $f -gt $last ]] && last=$f
done
echo $((last + 60)) >"$work/end.tmp" && mv "$work/end.tmp" "$work/end"
wait "$home" || bad "the player behind r1 ended with $?: $(tail -3 "$work/HOME.log")"
wait "$public" || bad "the public player ended with $?: $(tail -3 "$work/PUBLIC.log")"
grep -q "left" "$work/server.before-end.log" && bad "a player left before the end: $(grep left "$work/server.before-end.log")"
/usr/bin/python3 - "$work/HOME.out" "$work/PUBLIC.out" "${flushed_at:-0}" <<'PY' || fail=1
import sys
def frames(path):
    h = {}
    for line in open(path):
        p = line.split()
        if len(p) >= 3 and p[0] == "F":
            h[int(p[1])] = p[2]
    return h
home, public, flushed = frames(sys.argv[1]), frames(sys.argv[2]), int(sys.argv[3])
common = sorted(set(home) & set(public))
after = [f for f in common if f > flushed]
if len(after) < 60:
    print("FAIL: only %d common frames after the flush (frame %d)" % (len(after), flushed)); sys.exit(1)
for f in common:
    if home[f] != public[f]:
        print("FAIL: the worlds differ at frame %d" % f); sys.exit(1)
print("%d common frames, %d after the flush at frame %d, none differing" % (len(common), len(after), flushed))
PY
echo "--- what each side saw"
grep -h "connected\|moved\|left\|joined" "$work/server.log"
echo "stranger: $(cat "$work/stranger.txt")"
[[ $fail == 0 ]] && echo "router flush: all well"
exit $fail
