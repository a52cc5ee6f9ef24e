#!/usr/bin/env bash
# A bed of hosts for trying and testing the system across a network, on one machine: network
# namespaces joined by one bridge that lives in a namespace of the bed's own, so that no packet
# of the bed reaches the machine's network and the machine's own namespace has no interface or
# route into it.  Every host has an address from 198.18.0.0/15 (the range set aside for test
# networks), the bridge's broadcast, a node name of its own ("h<k>", through a UTS namespace) and
# a hosts file that maps every host's name to its address.  Needs root, iproute2, nftables and,
# for slow links, vde2.
#
#   netbed.sh up <prefix> <n>          make the bed of n hosts (1..50)
#   netbed.sh down <prefix>            remove everything the bed <prefix> made
#   netbed.sh exec <prefix> <k> cmd..  run cmd on host k (its namespace and node name h<k>)
#   netbed.sh cut <prefix> <k> [<j>]   drop every frame to and from host k (or only between k and j)
#   netbed.sh heal <prefix> <k> [<j>]  undo that cut
#   netbed.sh delay <prefix> <k> <ms> <jitter ms>   slow host k's link (both ways)
#   netbed.sh check <prefix>           the isolation checks (also run by up)
#   netbed.sh shell [<n>]              a bed of n hosts (default 3) and a shell on h1; removed
#                                      when the shell ends
#   netbed.sh sweep                    remove beds "qs<pid>" whose process is gone
#   netbed.sh probe                    exit 0 when a bed can be made here
#   netbed.sh guard <prefix> <pid>     remove the bed once process pid has ended (however it
#                                      ended: a test killed by a signal leaves nothing behind)
#
# A prefix is "qs" and digits (tests use their process id), so that clean-up only ever touches
# what a bed made: namespaces <prefix>h<k> and <prefix>b, /etc/netns/<prefix>*, its nftables
# table inside its own bridge namespace and the state directory /run/qsnetbed/<prefix>.
set -euo pipefail

die() { echo "netbed: $*" >&2; exit 2; }

check_prefix() {
  [[ "$1" =~ ^qs[0-9]{1,9}$ ]] || die "a bed's prefix is qs and digits, not '$1'"
}
check_host() {  # <prefix> <k>
  [[ "$2" =~ ^[0-9]+$ ]] && [ -e "/run/netns/$1h$2" ] || die "no host $2 in bed $1"
}

state() { echo "/run/qsnetbed/$1"; }
addr() { echo "198.18.0.$1"; }
# The port of host k on the bed's bridge: its veth, or the far tap of its slow link.
port() {  # <prefix> <k>
  if [ -e "$(state "$1")/delay$2" ]; then echo "t$2b"; else echo "v$2"; fi
}
inb() { local p=$1; shift; ip netns exec "${p}b" "$@"; }

cmd_down() {
  local p=$1
  check_prefix "$p"
  local st
  st=$(state "$p")
  # Processes of the bed first: the slow links' switches and filters, then whatever runs on a host.
  if [ -d "$st" ]; then
    for f in "$st"/*.pid; do
      [ -e "$f" ] || continue
      kill "$(cat "$f")" 2>/dev/null || true
    done
  fi
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^${p}(h[0-9]+|b)$" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/${p}h"[0-9]* "$st"
}

cmd_check() {
  local p=$1 bad=0
  check_prefix "$p"
  # Every pair of virtual wires joins two namespaces of the bed: none ends in the machine's own.
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^${p}(h[0-9]+|b)$"); do
    while read -r line; do
      if ! [[ "$line" =~ link-netns\ ${p}(h[0-9]+|b)( |$) ]]; then
        echo "netbed: a link of $ns leads out of the bed: ${line%%:*}" >&2; bad=1
      fi
    done < <(ip -n "$ns" -o link show | grep '@' || true)
  done
  # Every address on a host is loopback or in 198.18.0.0/15; the bridge namespace has none.
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^${p}h[0-9]+$"); do
    while read -r a; do
      case "$a" in
        127.*|::1/*) ;;
        198.18.*|198.19.*) ;;
        fe80:*) ;;
        *) echo "netbed: address $a on $ns is outside 198.18.0.0/15" >&2; bad=1 ;;
      esac
    done < <(ip -n "$ns" -o addr show | awk '{print $4}')
  done
  if [ -n "$(ip -n "${p}b" -o -4 addr show | grep -v ' lo ' || true)" ]; then
    echo "netbed: the bridge namespace has an address" >&2; bad=1
  fi
  return $bad
}

nft_apply() {  # rebuilds the bed's filter from its list of cuts
  local p=$1 st
  st=$(state "$p")
  {
    echo "table bridge qsbed"
    echo "delete table bridge qsbed"
    echo "table bridge qsbed {"
    echo "  chain cuts {"
    echo "    type filter hook forward priority 0; policy accept;"
    while read -r k j; do
      [ -n "$k" ] || continue
      if [ -z "$j" ]; then
        echo "    iifname \"$(port "$p" "$k")\" drop"
        echo "    oifname \"$(port "$p" "$k")\" drop"
      else
        echo "    iifname \"$(port "$p" "$k")\" oifname \"$(port "$p" "$j")\" drop"
        echo "    iifname \"$(port "$p" "$j")\" oifname \"$(port "$p" "$k")\" drop"
      fi
    done < "$st/cuts"
    echo "  }"
    echo "}"
  } | inb "$p" nft -f -
}

cmd_up() {
  local p=$1 n=$2
  check_prefix "$p"
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 50 ] || die "a bed has 1 to 50 hosts"
  [ "$(id -u)" -eq 0 ] || die "a bed needs root"
  ip netns list | awk '{print $1}' | grep -qE "^${p}(h[0-9]+|b)$" && die "bed $p exists already"
  local st
  st=$(state "$p")
  mkdir -p "$st"
  : > "$st/cuts"
  trap 'cmd_down "$p"' ERR
  ip netns add "${p}b"
  ip -n "${p}b" link set lo up
  ip -n "${p}b" link add br0 type bridge
  ip -n "${p}b" link set br0 up
  local k hosts=""
  for k in $(seq 1 "$n"); do hosts+="$(addr "$k") h$k"$'\n'; done
  for k in $(seq 1 "$n"); do
    local ns="${p}h$k"
    ip netns add "$ns"
    mkdir -p "/etc/netns/$ns"
    printf '127.0.0.1 localhost\n%s' "$hosts" > "/etc/netns/$ns/hosts"
    ip -n "${p}b" link add "v$k" type veth peer name eth0 netns "$ns"
    ip -n "${p}b" link set "v$k" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$(addr "$k")/24" brd 198.18.0.255 dev eth0
    ip -n "$ns" link set eth0 up
  done
  nft_apply "$p"
  trap - ERR
  if ! cmd_check "$p"; then
    cmd_down "$p"
    die "the bed is not isolated; removed"
  fi
}

cmd_cut() {  # <prefix> <k> [<j>] ; heal with $heal=1
  local p=$1 k=$2 j=${3:-}
  check_prefix "$p"
  check_host "$p" "$k"
  [ -z "$j" ] || check_host "$p" "$j"
  local st line="$k${j:+ $j}"
  st=$(state "$p")
  if [ "${heal:-0}" = 1 ]; then
    grep -vxF "$line" "$st/cuts" > "$st/cuts.new" || true
    mv "$st/cuts.new" "$st/cuts"
  else
    grep -qxF "$line" "$st/cuts" || echo "$line" >> "$st/cuts"
  fi
  nft_apply "$p"
}

# Host k's veth leaves the bridge for a bridge of its own, which reaches the bed's bridge only
# through two taps, two vde switches and a wirefilter between them that delays every frame.
cmd_delay() {
  local p=$1 k=$2 ms=$3 jitter=$4
  check_prefix "$p"
  check_host "$p" "$k"
  [[ "$ms" =~ ^[0-9]+$ && "$jitter" =~ ^[0-9]+$ ]] || die "delay and jitter are whole milliseconds"
  local st
  st=$(state "$p")
  [ ! -e "$st/delay$k" ] || die "host $k's link is slow already"
  inb "$p" ip link add "br$k" type bridge
  inb "$p" ip link set "br$k" up
  inb "$p" ip link set "v$k" nomaster
  inb "$p" ip link set "v$k" master "br$k"
  inb "$p" ip tuntap add "t${k}a" mode tap
  inb "$p" ip tuntap add "t${k}b" mode tap
  inb "$p" vde_switch -d -t "t${k}a" -s "$st/sw${k}a" -p "$st/sw${k}a.pid" </dev/null
  inb "$p" vde_switch -d -t "t${k}b" -s "$st/sw${k}b" -p "$st/sw${k}b.pid" </dev/null
  inb "$p" wirefilter -v "$st/sw${k}a:$st/sw${k}b" -d "${ms}+${jitter}" --daemon --pidfile "$st/wf$k.pid" </dev/null
  inb "$p" ip link set "t${k}a" master "br$k" up
  inb "$p" ip link set "t${k}b" master br0 up
  touch "$st/delay$k"
  nft_apply "$p"
}

cmd_exec() {
  local p=$1 k=$2
  shift 2
  check_prefix "$p"
  check_host "$p" "$k"
  # ip netns exec and unshare both exec, so the command keeps this process's id.
  exec ip netns exec "${p}h$k" unshare --uts sh -c 'hostname "$0" && exec "$@"' "h$k" "$@"
}

# Whether a bed can be made here: a bed of one host made and removed again.
cmd_probe() {
  [ "$(id -u)" -eq 0 ] || return 1
  local p="qs$$"
  # A host must also take a node name of its own (a UTS namespace inside the host's).
  if cmd_up "$p" 1 >/dev/null 2>&1 && ip netns exec "${p}h1" unshare --uts true >/dev/null 2>&1; then
    cmd_down "$p"
    return 0
  fi
  cmd_down "$p" >/dev/null 2>&1 || true
  return 1
}

cmd_guard() {
  local p=$1 pid=$2
  check_prefix "$p"
  while kill -0 "$pid" 2>/dev/null && [ -e "/run/netns/${p}b" ]; do sleep 1; done
  if [ -e "/run/netns/${p}b" ]; then cmd_down "$p"; fi
}

cmd_sweep() {
  local p
  for p in $(ip netns list | awk '{print $1}' | sed -nE 's/^(qs[0-9]+)(h[0-9]+|b)$/\1/p' | sort -u); do
    kill -0 "${p#qs}" 2>/dev/null || cmd_down "$p"
  done
}

cmd_shell() {
  local n=${1:-3} p="qs$$"
  cmd_up "$p" "$n"
  trap 'cmd_down "$p"' EXIT INT TERM
  echo "bed $p: hosts h1..h$n at 198.18.0.1..$n; other hosts: $0 exec $p <k> <command>"
  ip netns exec "${p}h1" unshare --uts sh -c 'hostname h1 && exec bash -i'
}

[ $# -ge 1 ] || die "usage: netbed.sh up|down|exec|cut|heal|delay|check|shell|sweep ..."
what=$1
shift
case "$what" in
  up) [ $# -eq 2 ] || die "usage: netbed.sh up <prefix> <n>"; cmd_up "$@" ;;
  down) [ $# -eq 1 ] || die "usage: netbed.sh down <prefix>"; cmd_down "$1" ;;
  exec) [ $# -ge 3 ] || die "usage: netbed.sh exec <prefix> <k> <command>..."; cmd_exec "$@" ;;
  cut) [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: netbed.sh cut <prefix> <k> [<j>]"; heal=0 cmd_cut "$@" ;;
  heal) [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: netbed.sh heal <prefix> <k> [<j>]"; heal=1 cmd_cut "$@" ;;
  delay) [ $# -eq 4 ] || die "usage: netbed.sh delay <prefix> <k> <ms> <jitter>"; cmd_delay "$@" ;;
  check) [ $# -eq 1 ] || die "usage: netbed.sh check <prefix>"; cmd_check "$1" ;;
  shell) cmd_shell "$@" ;;
  sweep) cmd_sweep ;;
  probe) cmd_probe ;;
  guard) [ $# -eq 2 ] || die "usage: netbed.sh guard <prefix> <pid>"; cmd_guard "$1" "$2" ;;
  *) die "unknown command '$what'" ;;
esac
