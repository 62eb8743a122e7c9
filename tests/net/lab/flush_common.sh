# Sourced by the router-flush lab tests after lab_common.sh, in the homes topology (ns runs a
# command in a computer of lab $id): the player on h1 behind r1 plays with a host at 198.18.0.1.

# sniff_player PORT MIN [KIND]: one datagram of the player's to the host's PORT, at least MIN bytes
# (with byte 4 equal to KIND when given), as it leaves r1's wan, into $work/played.bin.
sniff_player() {
  ns r1 /usr/bin/python3 - "$work/played.bin" "$1" "$2" "${3:--1}" <<'PY' || bad "no datagram of the player's seen on r1's wan"
import socket, struct, sys, time
port, least, kind = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))  # every protocol: outgoing too
s.bind(("wan", 3))
s.settimeout(1)
end = time.time() + 60  # the player sends all the time: only a failure waits this out
while time.time() < end:
    try:
        p = s.recv(65536)
    except socket.timeout:
        continue
    if len(p) < 28 or p[0] >> 4 != 4:
        continue
    ihl = (p[0] & 15) * 4
    if p[9] != 17 or p[12:16] != bytes([198, 18, 0, 11]) or p[16:20] != bytes([198, 18, 0, 1]):
        continue
    d = p[ihl + 8:]
    if struct.unpack("!H", p[ihl + 2:ihl + 4])[0] != port or len(d) < least or (kind >= 0 and d[4] != kind):
        continue
    open(sys.argv[1], "wb").write(d)
    sys.exit(0)
sys.exit(1)
PY
}

# r1 forgets its state: conntrack flushed, and its masquerade gives ports 40000-40999 from now on
# (a flush alone gives a port-keeping router's flow the same outside port again).
r1_forgets() {
  ns r1 nft flush chain ip nat postrouting
  ns r1 nft add rule ip nat postrouting oifname wan ip protocol udp masquerade to :40000-40999
  ns r1 nft add rule ip nat postrouting oifname wan masquerade
  ns r1 conntrack -F >/dev/null 2>&1
}

# stranger_replays PORT: a stranger at a third address (h2, outside 198.18.0.12) sends the player's
# datagram to the host's PORT five times, 0.4 s apart, and never answers. It may get a challenge
# for each, never more, and none larger than what it sent. What it got: $work/stranger.txt.
stranger_replays() {
  ns h2 /usr/bin/python3 - "$work/played.bin" "$1" >"$work/stranger.txt" <<'PY' || bad "the stranger could not send"
import socket, sys, time
d = open(sys.argv[1], "rb").read()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
got = []
for i in range(5):
    s.sendto(d, ("198.18.0.1", int(sys.argv[2])))
    end = time.time() + 0.4
    while time.time() < end:
        try:
            got.append(len(s.recv(65536)))
        except socket.timeout:
            pass
# A challenge that a loaded machine sends late is still counted (it is one of the five).
end = time.time() + 30
while not got and time.time() < end:
    try:
        got.append(len(s.recv(65536)))
    except socket.timeout:
        pass
print("sent 5 %d got %d : %s" % (len(d), len(got), " ".join(map(str, got))))
PY
  local sent_len got_n sizes n
  read -r _ _ sent_len _ got_n _ < <(head -1 "$work/stranger.txt")
  sizes=$(sed 's/.*: *//' "$work/stranger.txt")  # the size of each datagram it got
  [[ -n ${got_n:-} ]] || bad "the stranger said: $(cat "$work/stranger.txt")"
  (( ${got_n:-0} >= 1 && ${got_n:-0} <= 5 )) || bad "the stranger got ${got_n:-?} datagrams for 5 (want a challenge, at most one each)"
  for n in $sizes; do (( n <= sent_len )) || bad "the stranger got $n bytes for $sent_len"; done
}
