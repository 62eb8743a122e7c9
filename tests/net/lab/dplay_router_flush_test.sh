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
PROG=$2
command -v conntrack >/dev/null || { echo "FAIL: conntrack missing: run tools/install-deps"; exit 1; }

id=$("$NETLAB" up homes -4 --owner $$) || { echo "FAIL: homes not made"; exit 1; }
ns() { "$NETLAB" exec "$id" "$@"; }
wait_for() {  # SECONDS COMMAND...: until the command succeeds
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
echoes() { grep -c '^echo ' "$work/play.log" 2>/dev/null; }
plays() { (( $(echoes) > 5 )); }

MURK_DP_LAN=1 ns inet "$PROG" host FLUSHGAME 22 >"$work/host.log" 2>&1 &
host=$!
pids+=($host)
sleep 1
MURK_DP_LAN=1 MURK_DP_HOSTS=198.18.0.1 ns h1 "$PROG" play FLUSHGAME 16 >"$work/play.log" 2>&1 &
player=$!
pids+=($player)
wait_for 15 plays || bad "the player behind r1 did not get into the game: $(tail -3 "$work/play.log")"

# One data datagram of the player's as it leaves r1, for the stranger.
ns r1 /usr/bin/python3 - "$work/played.bin" <<'PY' || bad "no datagram of the player's seen on r1's wan"
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))  # every protocol: outgoing too
s.bind(("wan", 3))
s.settimeout(5)
end = time.time() + 5
while time.time() < end:
    p = s.recv(65536)
    if len(p) < 28 or p[0] >> 4 != 4:
        continue
    ihl = (p[0] & 15) * 4
    if p[9] != 17 or p[12:16] != bytes([198, 18, 0, 11]) or p[16:20] != bytes([198, 18, 0, 1]):
        continue
    d = p[ihl + 8:]
    if struct.unpack("!H", p[ihl + 2:ihl + 4])[0] != 47700 or len(d) < 37 or d[4] != 5:
        continue
    open(sys.argv[1], "wb").write(d)
    sys.exit(0)
sys.exit(1)
PY

# r1 forgets: its state flushed, and what it gives now is another port range.
ns r1 nft flush chain ip nat postrouting
ns r1 nft add rule ip nat postrouting oifname wan ip protocol udp masquerade to :40000-40999
ns r1 nft add rule ip nat postrouting oifname wan masquerade
ns r1 conntrack -F >/dev/null 2>&1
at_flush=$(echoes)

# The stranger at a third address (h2, outside 198.18.0.12) sends the player's datagram five
# times and never answers.
ns h2 /usr/bin/python3 - "$work/played.bin" >"$work/stranger.txt" <<'PY' || bad "the stranger could not send"
import socket, sys, time
d = open(sys.argv[1], "rb").read()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
got = []
for i in range(5):
    s.sendto(d, ("198.18.0.1", 47700))
    end = time.time() + 0.4
    while time.time() < end:
        try:
            got.append(len(s.recv(65536)))
        except socket.timeout:
            pass
print("sent 5 %d got %d : %s" % (len(d), len(got), " ".join(map(str, got))))
PY
read -r _ _ sent_len _ got_n _ < <(head -1 "$work/stranger.txt")
sizes=$(sed 's/.*: *//' "$work/stranger.txt")
[[ -n ${got_n:-} ]] || bad "the stranger said: $(cat "$work/stranger.txt")"
(( ${got_n:-0} >= 1 && ${got_n:-0} <= 5 )) || bad "the stranger got ${got_n:-?} datagrams for 5 (want a challenge, at most one each)"
for n in $sizes; do (( n <= sent_len )) || bad "the stranger got $n bytes for $sent_len"; done

# The player plays on: its words come back after the flush.
sleep 3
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
