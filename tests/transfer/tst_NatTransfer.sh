#!/usr/bin/env bash
# File transfers between two zavchat clients, each behind its own home router, through zavserver's peer-link relay.
#
#   client c1 (10.1.0.2) -- router r1 (NAT) --+                         +-- router r2 (NAT) -- client c2 (10.2.0.2)
#                                   198.51.100.2 -- server ns (relay) -- 203.0.113.2
#                                                   192.0.2.1: token, IM and relay ports; routes between the routers
#
# Every box is a network namespace.  The routers masquerade what leaves towards the server and drop new inbound
# traffic, as a home router does.  Cases:
#   cone        ports kept by the NAT: the transfer starts on the relay and moves to the direct path
#   symmetric   a new port for every destination (MASQUERADE --random-fully): it stays on the relay and completes
#   loss        10 % of the datagrams through each router lost: the file arrives intact
#   resume      receiver or sender killed half-way, both started again: the receiver takes up its partial file and
#               the file is identical; a partial file altered on disk is not trusted (the transfer starts afresh)
# Each case checks that the received file has the source's digest.  Needs root, network namespaces and iptables;
# exits 77 (skipped) without them.  The namespaces are removed on any exit.
#
#   tst_NatTransfer.sh ZAVSERVER ZAVCHAT [CASE...]
set -uo pipefail

SERVER_EXE=${1:?zavserver}
CHAT_EXE=${2:?zavchat}
shift 2
CASES=("$@")
((${#CASES[@]})) || CASES=(cone symmetric loss resume)

SKIP=77
skip() {
  echo "SKIPPED: $*"
  exit $SKIP
}
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v iptables >/dev/null || skip "iptables is not installed"

P=zt$$  # a prefix of our own for namespaces and links
NS_S=${P}s NS_R1=${P}r1 NS_R2=${P}r2 NS_C1=${P}c1 NS_C2=${P}c2
WORK=$(mktemp -d /tmp/zav-nat.XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  for ns in $NS_C1 $NS_C2 $NS_R1 $NS_R2 $NS_S; do
    # Anything still inside was started here.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    echo "work folder kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS_S" 2>/dev/null || skip "ip netns add does not work here"
for ns in $NS_R1 $NS_R2 $NS_C1 $NS_C2; do
  ip netns add "$ns" || exit 1
done
nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}
nsx "$NS_S" iptables -t nat -L -n >/dev/null 2>&1 || skip "iptables cannot be used in a network namespace here"

fail() {
  echo "FAIL: $*"
  exit 1
}

# --- the networks ------------------------------------------------------------------------------------------------

link() {  # link NS_A NAME_A ADDR_A NS_B NAME_B ADDR_B
  ip link add "${P}x" type veth peer name "${P}y" || exit 1
  ip link set "${P}x" netns "$1"
  ip link set "${P}y" netns "$4"
  nsx "$1" ip link set "${P}x" name "$2"
  nsx "$4" ip link set "${P}y" name "$5"
  nsx "$1" ip addr add "$3" dev "$2"
  nsx "$4" ip addr add "$6" dev "$5"
  nsx "$1" ip link set "$2" up
  nsx "$4" ip link set "$5" up
}

for ns in $NS_S $NS_R1 $NS_R2 $NS_C1 $NS_C2; do
  nsx "$ns" ip link set lo up
done
link "$NS_S" w1 198.51.100.1/24 "$NS_R1" wan 198.51.100.2/24
link "$NS_S" w2 203.0.113.1/24 "$NS_R2" wan 203.0.113.2/24
link "$NS_R1" lan 10.1.0.1/24 "$NS_C1" eth0 10.1.0.2/24
link "$NS_R2" lan 10.2.0.1/24 "$NS_C2" eth0 10.2.0.2/24
nsx "$NS_S" ip addr add 192.0.2.1/32 dev lo
nsx "$NS_S" sysctl -qw net.ipv4.ip_forward=1
for r in $NS_R1 $NS_R2; do
  nsx "$r" sysctl -qw net.ipv4.ip_forward=1
  nsx "$r" ip route add default via "$([ "$r" = "$NS_R1" ] && echo 198.51.100.1 || echo 203.0.113.1)"
done
nsx "$NS_C1" ip route add default via 10.1.0.1
nsx "$NS_C2" ip route add default via 10.2.0.1

# The server's view of the traffic: datagrams of 165 bytes and more (block requests and blocks, alone or joined)
# that reach the relay, and those that pass straight from one router to the other.
nsx "$NS_S" iptables -A INPUT -p udp --dport 7500 -m length --length 165:65535
nsx "$NS_S" iptables -A FORWARD -p udp -m length --length 165:65535
counter() {  # counter CHAIN: the packets counted by its rule
  nsx "$NS_S" iptables -S "$1" -v | awk '/^-A .*length/ { print $(NF - 1) }'
}
bytes_to_c2() {  # what the second router passed to its client
  nsx "$NS_R2" iptables -S FORWARD -v | awk '/^-A FORWARD -o lan -c/ { print $NF }'
}

# nat MODE: cone (ports kept), symmetric (a new port for every destination); new inbound dropped either way.
nat() {
  local extra=()
  [ "$1" = symmetric ] && extra=(--random-fully)
  for r in $NS_R1 $NS_R2; do
    nsx "$r" iptables -F
    nsx "$r" iptables -t nat -F
    nsx "$r" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE "${extra[@]}"
    nsx "$r" iptables -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    nsx "$r" iptables -A INPUT -i wan -j DROP
    nsx "$r" iptables -A FORWARD -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    nsx "$r" iptables -A FORWARD -i wan -j DROP
    nsx "$r" iptables -I FORWARD 1 -o lan  # counts what reaches the client (first: the rules after it accept)
    nsx "$r" tc qdisc del dev wan root 2>/dev/null
    nsx "$r" tc qdisc del dev lan root 2>/dev/null
  done
}

# loss PERCENT: datagrams lost at random in each router, both ways (tc netem where the kernel has it).
loss() {
  for r in $NS_R1 $NS_R2; do
    if ! nsx "$r" tc qdisc replace dev wan root netem loss "$1%" 2>/dev/null ||
      ! nsx "$r" tc qdisc replace dev lan root netem loss "$1%" 2>/dev/null; then
      nsx "$r" iptables -I FORWARD 1 -m statistic --mode random --probability "0.$(printf %02d "$1")" -j DROP
    fi
  done
}

# rate MBIT: the clients' uplinks shaped, so that a transfer lasts long enough to be killed half-way.
rate() {
  for c in $NS_C1 $NS_C2; do
    nsx "$c" tc qdisc replace dev eth0 root tbf rate "$1mbit" burst 64kb latency 400ms || exit 1
  done
}
unrate() {
  for c in $NS_C1 $NS_C2; do
    nsx "$c" tc qdisc del dev eth0 root 2>/dev/null
  done
}

# --- the server and the clients ----------------------------------------------------------------------------------

"$SERVER_EXE" seed-demo --data "$WORK/server" --iterations 1000 >"$WORK/seed.log" 2>&1 || fail "seed-demo: $(cat "$WORK/seed.log")"
# Started straight (not through a shell function), so that the id kept is the program's own.
ip netns exec "$NS_S" "$SERVER_EXE" --data "$WORK/server" --address 192.0.2.1 --port 8000 --trans-port 7500 \
  >"$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  grep -q "token server" "$WORK/server.log" && break
  sleep 0.1
done
grep -q "token server" "$WORK/server.log" || fail "zavserver did not start: $(cat "$WORK/server.log")"

SENDER=10001 RECEIVER=10002
chat() {  # chat NS USER LOG COMMAND...: a zavchat in the background; its id in LAST
  local ns=$1 user=$2 log=$3
  shift 3
  mkdir -p "$WORK/home$user"
  ip netns exec "$ns" env ZAV_HOME="$WORK/home$user" ZAV_PASSWORD=123456 QT_QPA_PLATFORM=offscreen \
    "$CHAT_EXE" --server 192.0.2.1:8000 --user "$user" "$@" >"$log" 2>&1 &
  LAST=$!
  PIDS+=("$LAST")
}
wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local until=$((SECONDS + $1))
  shift
  while ((SECONDS < until)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
exited() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

SRC=$WORK/source.bin
head -c $((4 * 1024 * 1024 + 777)) /dev/urandom >"$SRC"
SRC_MD5=$(md5sum <"$SRC" | cut -d' ' -f1)
FILE_ID=$(printf 'source.bin%s' "$(stat -c %s "$SRC")" | md5sum | cut -d' ' -f1 | tr a-f A-F)
PARTIAL=$WORK/home$RECEIVER/$RECEIVER/Incoming/$FILE_ID

# start_pair NAME: a receiver in c2, then (once it has signed in and knows its friends, from whom alone it takes
# offers) a sender in c1; ids in RPID and SPID.  Its debug log names each friend as the list arrives; under loss and
# a busy machine that can take many seconds, so a fixed pause would let the offer arrive before anyone takes it.
start_pair() {
  local rlog="$WORK/home$RECEIVER/zavchat.log"
  rm -f "$rlog"
  chat "$NS_C2" $RECEIVER "$WORK/$1.recv.log" receive --dir "$WORK/$1.out" --seconds 90
  RPID=$LAST
  wait_for 60 grep -q "DoAnsFriendList$SENDER" "$rlog" 2>/dev/null ||
    fail "$1: the receiver did not sign in: $(cat "$WORK/$1.recv.log")"
  sleep 0.5
  chat "$NS_C1" $SENDER "$WORK/$1.send.log" sendfile $RECEIVER "$SRC"
  SPID=$LAST
}
# finish_pair NAME: the sender's status 0 and the receiver's file identical to the source.
finish_pair() {
  wait_for 120 exited "$SPID" || fail "$1: the sender did not finish: $(cat "$WORK/$1.send.log")"
  wait "$SPID"
  local status=$?
  [ $status -eq 0 ] || fail "$1: sendfile exited with $status: $(cat "$WORK/$1.send.log")"
  wait_for 30 grep -q "已接收" "$WORK/$1.recv.log" || fail "$1: the receiver did not report the file: $(cat "$WORK/$1.recv.log")"
  kill -TERM "$RPID" 2>/dev/null
  wait "$RPID" 2>/dev/null
  local got
  got=$(sed -n 's/^已接收: //p' "$WORK/$1.recv.log" | tail -1)
  [ -f "$got" ] || fail "$1: no file at '$got'"
  [ "$(md5sum <"$got" | cut -d' ' -f1)" = "$SRC_MD5" ] || fail "$1: the received file differs from the source"
}

case_cone() {
  nat cone
  nsx "$NS_S" iptables -Z
  start_pair cone
  finish_pair cone
  grep -q "已建立直接连接" "$WORK/cone.send.log" || fail "cone: the transfer did not move to the direct path"
  local relayed direct
  relayed=$(counter INPUT) direct=$(counter FORWARD)
  ((relayed > 0)) || fail "cone: nothing went through the relay"
  ((direct > 0)) || fail "cone: nothing went the direct way"
  echo "ok: cone NAT: relayed first ($relayed datagrams), then direct ($direct); file identical"
}

case_symmetric() {
  nat symmetric
  nsx "$NS_S" iptables -Z
  start_pair symmetric
  finish_pair symmetric
  ! grep -q "已建立直接连接" "$WORK/symmetric.send.log" || fail "symmetric: a direct path through two symmetric NATs"
  local relayed direct
  relayed=$(counter INPUT) direct=$(counter FORWARD)
  ((direct == 0)) || fail "symmetric: $direct datagrams went the direct way"
  ((relayed > 0)) || fail "symmetric: nothing went through the relay"
  echo "ok: symmetric NATs: relayed throughout ($relayed datagrams); file identical"
}

case_loss() {
  nat cone
  loss 10
  start_pair loss
  finish_pair loss
  echo "ok: 10 % loss in each router: file identical"
}

# One interruption: the receiver and sender are killed (first, then second) once the receiver has reported more
# than half of the file (its record of the partial file is rewritten once a second); then both start again.  alter: one byte below the vouched length is changed before that.
resume_once() {
  local name=$1 first=$2 alter=${3:-}
  nat cone
  rm -rf "$WORK/home$RECEIVER/$RECEIVER/Incoming"
  rate 8
  start_pair "$name.1"
  wait_for 60 grep -qE ": ([6-9][0-9])% " "$WORK/$name.1.recv.log" ||
    fail "$name: no progress to interrupt: $(cat "$WORK/$name.1.recv.log")"
  if [ "$first" = receiver ]; then
    kill -KILL "$RPID" "$SPID"
  else
    kill -KILL "$SPID" "$RPID"
  fi
  wait "$RPID" "$SPID" 2>/dev/null
  [ -f "$PARTIAL" ] && [ -f "$PARTIAL.meta" ] || fail "$name: no partial file and record after the kill"
  local safe
  safe=$(sed -n 's/^safe=//p' "$PARTIAL.meta")
  ((safe > 0)) || fail "$name: the record vouches for nothing"
  if [ -n "$alter" ]; then
    local at=$((safe / 2)) byte
    byte=$(dd if="$PARTIAL" bs=1 skip=$at count=1 status=none | od -An -tu1 | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$PARTIAL" bs=1 seek=$at conv=notrunc status=none
  fi
  unrate
  nsx "$NS_R2" iptables -Z FORWARD
  start_pair "$name.2"
  finish_pair "$name.2"
  local size delivered
  size=$(stat -c %s "$SRC")
  delivered=$(bytes_to_c2)
  if [ -n "$alter" ]; then
    ((delivered > size)) || fail "$name: the altered partial file was taken up ($delivered bytes sent again of $size)"
    grep -q "从头接收" "$WORK/$name.2.recv.log" && ! grep -q "使用断点续传方式接收" "$WORK/$name.2.recv.log" ||
      fail "$name: the receiver did not say that it starts again: $(cat "$WORK/$name.2.recv.log")"
    echo "ok: altered partial file not trusted: sent again in full; file identical"
  else
    grep -q "断点续传" "$WORK/$name.2.recv.log" || fail "$name: the receiver did not take up its partial file"
    ((delivered < size)) || fail "$name: the whole file was sent again ($delivered bytes of $size)"
    echo "ok: $first killed at ${safe} vouched bytes, both started again: $delivered bytes sent again; file identical"
  fi
}

case_resume() {
  resume_once resume-receiver receiver
  resume_once resume-sender sender
  resume_once resume-altered receiver alter
}

for c in "${CASES[@]}"; do
  "case_$c" || exit 1
done
echo "all NAT cases passed"
