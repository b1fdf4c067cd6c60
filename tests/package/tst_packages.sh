#!/usr/bin/env bash
# Builds the two Debian packages, checks them with lintian, and installs them with apt into a fresh Debian 12
# root made by debootstrap; then, inside that root:
#   - the server runs as its system user from the ExecStart line of its systemd unit (settings file included),
#     takes a reload (SIGHUP) with a signed-in client and stops cleanly on SIGTERM;
#   - two zavchat clients of a normal user exchange one message each way through it;
#   - ChatZAV, started offscreen from /usr/bin by a normal user, writes only under that user's XDG folders.
#   tst_packages.sh SOURCE_DIR BUILD_DIR
# The base system and apt's downloads are kept in BUILD_DIR/package-test-cache; exit 77 (skipped) when not root.
set -euo pipefail
src=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (debootstrap, chroot)"; exit 77; }
for tool in debootstrap lintian unshare chroot; do
  command -v "$tool" >/dev/null || { echo "package test: $tool is missing (scripts/setup installs it)"; exit 77; }
done

start=$(date +%s)
step() { echo "[$(($(date +%s) - start)) s] $*"; }

step "building the packages"
ZAV_BUILD_DIR="$build" "$src/scripts/package" >/dev/null
debs=("$build"/packages/zavchat_*.deb "$build"/packages/zavserver_*.deb)
for deb in "${debs[@]}"; do [ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }; done

step "lintian"
lintian --fail-on error "${debs[@]}" || { echo "FAIL: lintian reports errors"; exit 1; }

cache="$build/package-test-cache"
work="$build/package-test"
mkdir -p "$cache/archives"
# The mirror this machine's apt uses for Debian itself.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]+/debian/?' | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
if [ ! -f "$cache/base.tar" ]; then
  step "debootstrap bookworm from $mirror"
  rm -rf "$cache/base"
  mkdir -p "$cache/base"
  # Made in memory (dpkg's many syncs cost nothing there), kept as a tar file.
  unshare --mount --fork bash -c '
    set -euo pipefail
    cache=$1 mirror=$2
    mount --make-rprivate /
    mount -t tmpfs -o size=2G,mode=0755 tmpfs "$cache/base"
    debootstrap --variant=minbase --include=ca-certificates,procps bookworm "$cache/base" "$mirror" \
      >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
    tar -C "$cache/base" -cf "$cache/base.tar.tmp" .
  ' debootstrap "$cache" "$mirror"
  mv "$cache/base.tar.tmp" "$cache/base.tar"
  rmdir "$cache/base"
fi

# Free UDP ports on loopback for the server's token (and IM: + 1), peer-link and media ports.
read -r port trans media < <(python3 - <<'EOF'
import socket
def free():
    while True:
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); p = u.getsockname()[1]
        v = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            v.bind(("127.0.0.1", p + 1)); return u, v, p
        except OSError:
            u.close(); v.close()
a = free(); b = free(); c = free()
print(a[2], b[2], c[2])
EOF
)

rm -rf "$work"
mkdir -p "$work/root"
cat >"$work/inside.sh" <<EOF
#!/bin/bash
set -euo pipefail
port=$port trans=$trans media=$media
$(sed -n '/^# ---- inside$/,$p' "$0")
EOF
chmod +x "$work/inside.sh"
# The root lives in memory, in a mount namespace of its own: every mount, the root included, ends with it.
rc=0
unshare --mount --fork bash -c '
  set -euo pipefail
  work=$1 cache=$2 start=$3
  shift 3
  step() { echo "[$(($(date +%s) - start)) s] $*"; }
  root=$work/root
  mount --make-rprivate /
  step "a fresh root from the base system"
  mount -t tmpfs -o size=4G,mode=0755 tmpfs "$root"
  tar -C "$root" -xf "$cache/base.tar"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$@" "$work/inside.sh" "$root/tmp/"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  step "installing with apt and running inside the root"
  chroot "$root" /tmp/inside.sh
  if command -v systemd-analyze >/dev/null; then
    step "systemd-analyze verify of the installed unit"
    sed "s|/usr/bin/zavserver|$root/usr/bin/zavserver|" "$root/lib/systemd/system/zavserver.service" \
      >"$work/zavserver.service"
    systemd-analyze verify --man=no "$work/zavserver.service" || { echo "FAIL: the unit does not verify"; exit 1; }
  fi
' inside "$work" "$cache" "$start" "${debs[@]}" || rc=$?
step "done"
rm -rf "$work"
exit "$rc"

# ---- inside$/,$p' "$0")
EOF
chmod +x "$root/tmp/inside.sh"
step "installing with apt and running inside the root"
rc=0
unshare --mount --fork bash -c '
  set -e
  root=$1 cache=$2
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/dev/shm"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  chroot "$root" /tmp/inside.sh
' inside "$root" "$cache" || rc=$?
if [ "$rc" -eq 0 ] && command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify of the installed unit"
  sed "s|/usr/bin/zavserver|$root/usr/bin/zavserver|" "$root/lib/systemd/system/zavserver.service" \
    >"$work/zavserver.service"
  systemd-analyze verify --man=no "$work/zavserver.service" || { echo "FAIL: the unit does not verify"; rc=1; }
fi
step "done"
[ "$rc" -eq 0 ] && rm -rf "$work"
exit "$rc"

# ---- inside
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
fail() { echo "FAIL: $*"; exit 1; }
apt-get update -qq
apt-get install -y -qq --no-install-recommends /tmp/zavchat_*.deb /tmp/zavserver_*.deb >/tmp/apt.log 2>&1 ||
  { tail -30 /tmp/apt.log; fail "apt install"; }

# The server package: its user, its data folder, its settings file, its unit.
getent passwd zavserver >/dev/null || fail "no zavserver user"
[ "$(stat -c '%U %a' /var/lib/zavserver)" = "zavserver 700" ] || fail "/var/lib/zavserver is $(stat -c '%U %a' /var/lib/zavserver)"
unit=/lib/systemd/system/zavserver.service
[ -f "$unit" ] || fail "no unit"
user=$(sed -n 's/^User=//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
exec_reload=$(sed -n 's/^ExecReload=//p' "$unit")
[ -n "$user" ] && [ -n "$exec_start" ] || fail "the unit names no user or command"
conf=/etc/zavserver/zavserver.conf
grep -q '^data = /var/lib/zavserver' "$conf" || fail "the settings file names another data folder"
printf 'port = %s\ntrans-port = %s\nmedia-port = %s\n' "$port" "$trans" "$media" >>"$conf"
dpkg-query -W -f='${Conffiles}' zavserver | grep -q "$conf" || fail "$conf is not a conffile"
[ -f /usr/share/applications/zavchat.desktop ] && [ -f /usr/share/icons/hicolor/48x48/apps/zavchat.png ] ||
  fail "no desktop entry or icon"
[ -f /usr/share/zavchat/Flash/player.html ] || fail "no magic emoticon player page"
[ -f /usr/share/zavserver/magic/0001.swf ] || fail "no demo magic emoticons for the server"
for page in ChatZAV.1.gz zavchat.1.gz zavpost.1.gz zavserver.8.gz; do
  [ -f "/usr/share/man/man${page:${#page}-4:1}/$page" ] || fail "no manual page $page"
done

# Demo accounts, written as the service's user, then the server from the unit's command line.
runuser -u "$user" -- zavserver seed-demo --data /var/lib/zavserver --iterations 1000 >/dev/null
# As systemd starts it: the program itself runs as the unit's user (no session process between), so $MAINPID is it.
setpriv --reuid="$user" --regid="$user" --init-groups -- $exec_start >/tmp/server.out 2>/tmp/server.err &
server=$!
for _ in $(seq 100); do grep -q "token server" /tmp/server.out 2>/dev/null && break; sleep 0.1; done
grep -q "token server" /tmp/server.out || { cat /tmp/server.err; fail "the server did not start"; }
[ "$(stat -c %a /var/lib/zavserver)" = 700 ] || fail "the data folder lost its mode"

# One message each way between two clients of a normal user.
useradd -m tester
as_tester() { runuser -u tester -- env HOME=/home/tester ZAV_PASSWORD=123456 "$@"; }
client() { as_tester zavchat --server "127.0.0.1:$port" --trans-port "$trans" --user "$@"; }
client 10001 send 10002 "hello from 10001" >/dev/null || fail "10001 could not send"
client 10002 listen --seconds 4 >/tmp/l2.out || true
grep -q "^10001.*hello from 10001" /tmp/l2.out || { cat /tmp/l2.out; fail "10002 did not get the message"; }
client 10002 send 10001 "hello back" >/dev/null || fail "10002 could not send"
client 10001 listen --seconds 4 >/tmp/l1.out || true
grep -q "^10002.*hello back" /tmp/l1.out || { cat /tmp/l1.out; fail "10001 did not get the answer"; }

# A reload while a client is signed in: the server stays and takes the new limits.
client 10003 listen --seconds 6 >/tmp/l3.out &
listener=$!
sleep 2
sed -i 's/^# stranger-rate = 10/stranger-rate = 5/' "$conf"
MAINPID=$server
eval "$exec_reload"
for _ in $(seq 50); do grep -q "settings reloaded" /tmp/server.err && break; sleep 0.1; done
grep -q "settings reloaded" /tmp/server.err || { cat /tmp/server.err; fail "no reload"; }
kill -0 "$server" || fail "the server ended on a reload"
client 10001 send 10003 "after the reload" >/dev/null || fail "no message after the reload"
wait "$listener" || true
grep -q "after the reload" /tmp/l3.out || { cat /tmp/l3.out; fail "the signed-in client lost its session on the reload"; }
kill -TERM "$server"
code=0
wait "$server" || code=$?
[ "$code" -eq 0 ] || { cat /tmp/server.err; fail "the server stopped with $code"; }

# The client from /usr/bin, offscreen, as a normal user: data and settings only under the XDG folders.
xdg="XDG_CONFIG_HOME=/home/tester/xc XDG_DATA_HOME=/home/tester/xd XDG_CACHE_HOME=/home/tester/xk"
mkdir -p /run/tester && chown tester /run/tester && chmod 700 /run/tester
touch /tmp/stamp
sleep 1
as_tester env $xdg XDG_RUNTIME_DIR=/run/tester QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
  /usr/bin/ChatZAV >/tmp/client.log 2>&1 &
chat=$!
sleep 6
kill -0 "$chat" || { cat /tmp/client.log; fail "ChatZAV ended by itself"; }
kill -TERM "$chat"
for _ in $(seq 100); do kill -0 "$chat" 2>/dev/null || break; sleep 0.1; done
kill -0 "$chat" 2>/dev/null && { kill -KILL "$chat"; fail "ChatZAV did not close on SIGTERM"; }
[ -f /home/tester/xc/zavchat/Config.ini ] || { cat /tmp/client.log; fail "no Config.ini under XDG_CONFIG_HOME"; }
[ -f /home/tester/xd/zavchat/ChatZAV.log ] || fail "no log under XDG_DATA_HOME"
# The resources come from /usr/share/zavchat.
if grep -q "LoadSkin: no skin file" /home/tester/xd/zavchat/ChatZAV.log; then fail "ChatZAV found no skin"; fi
[ "$(stat -c %a /home/tester/xd/zavchat)" = 700 ] || fail "the data folder is not the user's alone"
written=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \) -prune -o \
  -newer /tmp/stamp -type f -print | grep -vE '^/home/tester/(xc|xd|xk)/' || true)
[ -z "$written" ] || { echo "$written"; fail "ChatZAV wrote outside the XDG folders"; }
echo "package test: all checks passed"
