#!/usr/bin/env bash
# The lab's own test: each topology is made and reaches what it should (the routers translate as
# they claim), and nothing is left behind: this run's namespaces, veths, bridges, nft tables and
# lab files (its own prefix: other work on the machine comes and goes meanwhile) are counted
# before and after, also after a run whose owner was killed. Another lab run beside it, of another
# prefix or another state folder, is neither counted nor swept.
# Usage: netlab_test.sh TOOLS_DIR
set -uo pipefail
NETLAB=$1/netlab
PY=/usr/bin/python3
fail=0
bad() { echo "FAIL: $*"; fail=1; }
. "$(dirname "$0")/lab_wait.sh"
# This run's own prefix (after the caller's, if any): what it counts is what it made.
export NETLAB_PREFIX=${NETLAB_PREFIX:-mdl}t$$
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$NETLAB" check || exit 1
"$NETLAB" sweep
before=$("$NETLAB" count)

# How long a datagram that should arrive may take on a loaded machine (only a failure waits it
# out, and a datagram that must not arrive: that one is looked for this long).
UDP_BOUND=${LAB_UDP_BOUND:-10}

# udp NODE_FROM NODE_TO ADDR PORT [SRC_PORT]: datagrams from NODE_FROM to ADDR:PORT (listened for
# in NODE_TO), sent once the listener is bound and again every 0.1 s until it saw one or
# UDP_BOUND s passed; prints the source address and port the listener saw.
udp() {
  local id=$1 from=$2 to=$3 addr=$4 port=$5 sport=${6:-0} out ready
  out=$(mktemp -p "$work")
  ready=$out.ready
  "$NETLAB" exec "$id" "$to" "$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", int(sys.argv[1])))
open(sys.argv[2], "w").write("ready\n")
s.settimeout(float(sys.argv[3]))
d, a = s.recvfrom(100)
h = a[0][7:] if a[0].startswith("::ffff:") else a[0]
print(h, a[1], flush=True)
' "$port" "$ready" "$((UDP_BOUND + 5))" >"$out" 2>/dev/null &
  local lp=$!
  # The listener says it is bound (or ends: it could not bind, and the result is empty).
  for _ in $(seq 300); do [[ -s $ready ]] || ! kill -0 "$lp" 2>/dev/null && break; sleep 0.1; done
  if [[ -s $ready ]]; then
    "$NETLAB" exec "$id" "$from" "$PY" -c '
import os, socket, sys, time
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind(("", int(sys.argv[3])))
end = time.monotonic() + float(sys.argv[5])
while time.monotonic() < end and os.path.getsize(sys.argv[4]) == 0:
    try:
        s.sendto(b"x", (sys.argv[1], int(sys.argv[2])))
    except OSError:
        pass  # no route (a family the lab does not carry): nothing arrives
    time.sleep(0.1)
' "$addr" "$port" "$sport" "$out" "$UDP_BOUND" 2>/dev/null
  else
    echo "netlab_test: the listener in $to never said it was bound" >&2
  fi
  stop_children "$lp"
  wait "$lp" 2>/dev/null
  cat "$out"
  rm -f "$out" "$ready"
}

for fam in "" -4 -6; do
  id=$("$NETLAB" up lan3 $fam --owner $$) || { bad "lan3 $fam not made"; continue; }
  if [[ $fam != -6 ]]; then
    got=$(udp "$id" a c 198.19.1.3 40000 41000)
    [[ $got == "198.19.1.1 41000" ]] || bad "lan3 $fam: a to c over IPv4 seen as \"$got\""
  fi
  if [[ $fam != -4 ]]; then
    # Ready when made: every computer's link-local address (the LAN search's multicast leaves from
    # it) is there and usable, none still tentative.
    for x in a b c; do
      ll=$("$NETLAB" exec "$id" "$x" ip -6 -o addr show dev eth0 scope link)
      [[ -n $ll && $ll != *tentative* ]] || bad "lan3 $fam: $x's link-local address when made: \"$ll\""
    done
    got=$(udp "$id" b a 2001:db8:1::1 40000 41000)
    [[ $got == "2001:db8:1::2 41000" ]] || bad "lan3 $fam: b to a over IPv6 seen as \"$got\""
  fi
  [[ $fam == -6 ]] && { got=$(udp "$id" a c 198.19.1.3 40000); [[ -z $got ]] || bad "lan3 -6 carries IPv4"; }
  "$NETLAB" down "$id"
done

id=$("$NETLAB" up homes --owner $$) || bad "homes not made"
if [[ -n ${id:-} ]]; then
  # r1 masquerades keeping the port; r2 maps each flow to a random port.
  got=$(udp "$id" h1 inet 198.18.0.1 40001 41001)
  [[ $got == "198.18.0.11 41001" ]] || bad "homes: h1 seen as \"$got\" (want r1's address, same port)"
  p1=$(udp "$id" h2 inet 198.18.0.1 40002 41002)
  p2=$(udp "$id" h2 inet 198.18.0.1 40003 41002)
  [[ ${p1% *} == 198.18.0.12 && ${p2% *} == 198.18.0.12 ]] || bad "homes: h2 seen as \"$p1\", \"$p2\""
  [[ ${p1#* } != "${p2#* }" ]] || bad "homes: r2 gave two flows the same port ${p1#* }"
  # IPv6 is routed: the inside address is seen.
  got=$(udp "$id" h2 inet 2001:db8::1 40004 41004)
  [[ $got == "2001:db8:2::2 41004" ]] || bad "homes: h2 over IPv6 seen as \"$got\""
  # Nothing from the internet reaches a home's IPv4 address.
  got=$(udp "$id" inet h1 198.19.1.2 40005)
  [[ -z $got ]] || bad "homes: the internet reached h1's inside address"
  # A node's own hosts file names a computer.
  "$NETLAB" hosts "$id" h1 "198.18.0.1 lobby.lab"
  got=$("$NETLAB" exec "$id" h1 getent hosts lobby.lab | awk '{print $1}')
  [[ $got == 198.18.0.1 ]] || bad "homes: lobby.lab resolved to \"$got\" in h1"
  got=$(getent hosts lobby.lab || true)
  [[ -z $got ]] || bad "the lab's name leaked outside its node"
  "$NETLAB" down "$id"
fi

# send NODE ADDR PORT SRC_PORT: one datagram, nobody listening for it.
send() {
  "$NETLAB" exec "$1" "$2" "$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("", int(sys.argv[3])))
s.sendto(b"x", (sys.argv[1], int(sys.argv[2])))
' "$3" "$4" "$5" 2>/dev/null
}
# A datagram from the internet to a router's outside port that nobody inside asked for: homes' r1
# takes it as its own and then maps its home's flow to that peer to another port; with --cones
# it is dropped and the port kept. r2 keeps ports with --cones.
for variant in "" --cones; do
  id=$("$NETLAB" up homes -4 $variant --owner $$) || { bad "homes $variant not made"; continue; }
  send "$id" inet 198.18.0.11 41011 40011
  got=$(udp "$id" h1 inet 198.18.0.1 40011 41011)
  if [[ -z $variant ]]; then
    [[ $got == 198.18.0.11\ * && $got != "198.18.0.11 41011" ]] || bad "homes: h1 after the stray datagram seen as \"$got\""
  else
    [[ $got == "198.18.0.11 41011" ]] || bad "homes --cones: h1 after the stray datagram seen as \"$got\""
    p1=$(udp "$id" h2 inet 198.18.0.1 40012 41012)
    p2=$(udp "$id" h2 inet 198.18.0.1 40013 41012)
    [[ $p1 == "198.18.0.12 41012" && $p2 == "198.18.0.12 41012" ]] || bad "homes --cones: h2 seen as \"$p1\", \"$p2\""
  fi
  "$NETLAB" down "$id"
done
"$NETLAB" up lan3 --cones --owner $$ >/dev/null 2>&1 && bad "--cones taken for lan3"

id=$("$NETLAB" up inet3 -6 --owner $$) || bad "inet3 not made"
if [[ -n ${id:-} ]]; then
  got=$(udp "$id" x z 2001:db8::23 40006 41006)
  [[ $got == "2001:db8::21 41006" ]] || bad "inet3 -6: x to z seen as \"$got\""
  "$NETLAB" down "$id"
fi

# Another run beside this one, with a prefix of its own: not counted here. And one of this prefix
# with a state folder of its own (no record here) and a live owner: not swept from here.
other_state=$work/other-state
other=$(NETLAB_PREFIX=mdo$$ "$NETLAB" up lan3 -4 --owner $$) || bad "a topology of another prefix not made"
now=$("$NETLAB" count)
[[ -n $other ]] && { [[ $now == "$before" ]] || bad "another prefix's topology counted: before \"$before\", now \"$now\""; }
beside=$(NETLAB_STATE_DIR=$other_state "$NETLAB" up lan3 -4 --owner $$) || bad "a topology of another state folder not made"
"$NETLAB" sweep
if [[ -n $beside ]]; then
  n=$(ip netns list | awk '{print $1}' | grep -c "^$NETLAB_PREFIX-$beside-")
  [[ $n == 4 ]] || bad "the sweep took $((4 - n)) namespaces of a live run with another state folder"
  NETLAB_STATE_DIR=$other_state "$NETLAB" down "$beside"
fi
[[ -n $other ]] && NETLAB_PREFIX=mdo$$ "$NETLAB" down "$other"

# A run killed before its teardown: the next sweep removes what it made.
sleep 600 &
victim=$!
id=$("$NETLAB" up homes --owner $victim)
"$NETLAB" hosts "$id" h1 "198.18.0.1 lobby.lab"
mid=$("$NETLAB" count)
[[ $mid != "$before" ]] || bad "a topology made nothing that counts"
stop_children -KILL "$victim"
wait $victim 2>/dev/null
"$NETLAB" sweep

after=$("$NETLAB" count)
[[ $after == "$before" ]] || bad "left behind: before \"$before\", after \"$after\""
[[ $fail == 0 ]] && echo "netlab: all well ($after)"
exit $fail
