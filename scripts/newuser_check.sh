#!/usr/bin/env bash
# Walks the README's paths as a new user would, with the installed programs of a build: the
# server in the foreground and the two-shell example, the monitor polling a client, a daemon
# start piped through tail, file transfers to a receiver configured by its own command file and
# to one that refuses, the stops with their closing lines, and a look at the working directories
# afterwards (no file a program left behind for nothing).  Everything stays on loopback in a
# temporary directory.
#
#   scripts/newuser_check.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/newuser_check.XXXXXX")
unset LD_LIBRARY_PATH QSDEBUGFILENAME
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "newuser_check: $*" >&2
  exit 1
}
# Waits up to 20 seconds for a text in a file.
wait_for() {
  for _ in $(seq 400); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$1" >&2 || true
  fail "gave up waiting for \"$2\" in $(basename "$1")"
}
# A TCP port on loopback that nobody listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A server's directory: its home (an empty standard command file), HOME and sockets, and its
# command file: TCP on the port of loopback and the local link.
server_home() {
  mkdir -p "$1/qshome/standard" "$1/home" "$1/sockets"
  : >"$1/qshome/standard/qsserver.cm"
  printf 'setopt conn_names tcp:127.0.0.1:%s, local\nsetopt server_names tcp:127.0.0.1:%s\n' "$2" "$2" >"$3"
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin
out=$work/out
mkdir -p "$out"

# The systemd user unit names the program under this prefix, gives the server the user's own
# home, and passes the manager's check.
unit=$prefix/lib/systemd/user/qsserver.service
grep -qxF "ExecStart=$bin/qsserver" "$unit" || { cat "$unit" >&2; fail "the unit does not start $bin/qsserver"; }
grep -qxF 'Environment=QSHOME=%h/qs' "$unit" || fail "the unit sets no QSHOME of the user's own"
if grep -q 'network.target' "$unit"; then fail "the user unit orders itself after network.target"; fi
mkdir -m 0700 "$work/xdg"
XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/xdg} systemd-analyze --user verify "$unit" >"$out/verify.out" 2>&1 ||
  { cat "$out/verify.out" >&2; fail "systemd-analyze --user verify refused the unit"; }
if systemctl --user show-environment >/dev/null 2>&1; then
  # A user manager runs: a copy of the unit under a name of its own, its home and sockets here,
  # is started and stopped.
  uhome=$work/unit
  mkdir -p "$uhome/qshome/standard" "$uhome/sockets"
  uport=$(free_port)
  printf 'setopt conn_names tcp:127.0.0.1:%s, local\nsetopt server_names tcp:127.0.0.1:%s\n' "$uport" "$uport" \
    >"$uhome/qshome/standard/qsserver.cm"
  name=qsserver-newuser-check-$$.service
  sed -e "s|^Environment=QSHOME=.*|Environment=QSHOME=$uhome/qshome QSSOCKETDIR=$uhome/sockets|" \
    -e 's|^Restart=.*|Restart=no|' "$unit" >"$work/$name"
  systemctl --user link "$work/$name" >/dev/null
  started=0
  systemctl --user start "$name" && systemctl --user is-active --quiet "$name" && started=1
  systemctl --user stop "$name" || true
  systemctl --user disable "$name" >/dev/null 2>&1 || true
  [ "$started" = 1 ] || fail "the user unit did not start"
  [ -e "$uhome/sockets/QSSERVER" ] && fail "the stopped unit's server left its socket"
else
  echo "newuser_check: no user manager runs here: the unit is verified, not started"
fi

# The server in the foreground, as scripts/run.sh starts it: home and sockets under ./run.
port=$(free_port)
run=$work/run
server_home "$run" "$port" "$run/qsserver.cm"
export QSHOME=$run/qshome HOME=$run/home QSSOCKETDIR=$run/sockets
(cd "$run" && exec "$bin/qsserver" -no_daemon -command "$run/qsserver.cm") >"$out/server.out" 2>&1 &
pids+=($!)
wait_for "$out/server.out" "QSserver started successfully."

# The other shell: a subscriber and a publisher over TCP.
cd "$run"
echo "setopt server_names start_never:tcp:127.0.0.1:$port" >client.cm
"$bin/qs_subscribe" -command client.cm /demo/news 1 60 >"$out/sub.out" 2>&1 &
sub=$!
wait_for "$out/sub.out" "subscribed to /demo/news"
"$bin/qs_publish" -command client.cm /demo/news hello >"$out/pub.out" 2>&1 || { cat "$out/pub.out" >&2; fail "qs_publish failed"; }
wait "$sub" || { cat "$out/sub.out" >&2; fail "qs_subscribe did not get the message"; }
grep -q '^/demo/news from .*: hello$' "$out/sub.out" || { cat "$out/sub.out" >&2; fail "the subscriber printed no message"; }

# The monitor polls a waiting subscriber by its name and gets its general answer.
printf 'setopt server_names start_never:tcp:127.0.0.1:%s\nsetopt unique_subject /sub1\n' "$port" >named.cm
"$bin/qs_subscribe" -command named.cm /demo/polled 1 60 >"$out/polled.out" 2>&1 &
polled=$!
pids+=("$polled")
wait_for "$out/polled.out" "subscribed to /demo/polled"
# The monitor under its default name; `run` processes what arrives for up to 20 seconds.
printf 'setopt server_names start_never:tcp:127.0.0.1:%s\npoll client_general /sub1\nrun 1 20\nquit\n' \
  "$port" >"$out/mon.in"
timeout 60 "$bin/qsmon" -runtime <"$out/mon.in" >"$out/mon.out" 2>&1 || { cat "$out/mon.out" >&2; fail "qsmon failed"; }
grep -qF "POLL> General Info From Client /sub1" "$out/mon.out" ||
  { cat "$out/mon.out" >&2; fail "the monitor's client_general poll was not answered"; }
"$bin/qs_publish" -command client.cm /demo/polled done >/dev/null 2>&1
wait "$polled" || true

# A daemon start piped through tail returns once the server listens.
dport=$(free_port)
drun=$work/daemon
server_home "$drun" "$dport" "$drun/my.cm"
cd "$drun"
started=$(QSHOME=$drun/qshome HOME=$drun/home QSSOCKETDIR=$drun/sockets timeout 60 \
  "$bin/qsserver" -command my.cm | tail -2) || fail "the daemon start through tail did not return"
[ "$started" = "Child process created successfully.  Parent process exiting.
QSserver started successfully." ] || fail "the daemon start said: $started"

# File transfer through the daemon: a receiver configured by its own command file, and one
# whose roots do not hold the destination.
for node in nodea nodeb; do
  mkdir -p "$drun/$node/home/in"
  echo "setopt server_names start_never:tcp:127.0.0.1:$dport" >"$drun/$node/home/orvendal.cm"
done
echo "setopt ovm_ftp_roots $drun/nodea/home/in" >"$drun/nodea/recv.cm"
echo "setopt ovm_ftp_roots $drun/nodeb/home/in" >"$drun/nodeb/recv.cm"
receivers=()
for node in nodea nodeb; do
  (cd "$drun/$node" && QSHOME=$drun/qshome HOME=$drun/$node/home QSSOCKETDIR=$drun/sockets QS_FORCE_NODE_NAME=$node \
    exec "$bin/qsftpd" recv.cm) >"$out/$node.out" 2>&1 &
  receivers+=($!)
  pids+=($!)
  wait_for "$out/$node.out" "qsftpd ready"
done
mkdir -p "$drun/sender/home"
echo "setopt server_names start_never:tcp:127.0.0.1:$dport" >"$drun/sender/home/orvendal.cm"
echo "the file" >"$drun/sender/report.txt"
cd "$drun/sender"
send() {
  QSHOME=$drun/qshome HOME=$drun/sender/home QSSOCKETDIR=$drun/sockets timeout 120 "$bin/qsftp" "$@"
}
send ftp_files=report.txt ftp_nodes=nodea "ftp_dest=$drun/nodea/home/in/" timeout=10 >"$out/ftp_ok.out" 2>&1 ||
  { cat "$out/ftp_ok.out" >&2; fail "qsftp to the configured receiver failed"; }
grep -q 'nodea: Succedded' "$out/ftp_ok.out" && [ "$(cat "$drun/nodea/home/in/report.txt")" = "the file" ] ||
  { cat "$out/ftp_ok.out" >&2; fail "the file did not arrive"; }
status=0
send ftp_files=report.txt ftp_nodes=nodeb "ftp_dest=$drun/elsewhere/" timeout=10 >"$out/ftp_refused.out" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$out/ftp_refused.out" >&2; fail "a refused transfer ended with $status, not 1"; }
grep -q "did not reach node nodeb: refused: <$drun/elsewhere/> is not below the receiver's ovm_ftp_roots" \
  "$out/ftp_refused.out" || { cat "$out/ftp_refused.out" >&2; fail "the refusal does not name its cause"; }
wait_for "$out/nodeb.out" "failed: refused: <$drun/elsewhere/> is not below the receiver's ovm_ftp_roots"
kill -INT "${receivers[@]}"
wait "${receivers[@]}" || fail "a receiver did not end cleanly"

# The stops: each ends on its closing line.
stop() {
  QSHOME=$1/qshome HOME=$1/home QSSOCKETDIR=$1/sockets timeout 60 \
    "$bin/qsserver" -stop -server_names start_never:local:_node:QSSERVER 2>&1 | tail -1
}
cd "$drun"
[ "$(stop "$drun")" = "QSserver stopped." ] || fail "the daemon's stop did not end on \"QSserver stopped.\""
cd "$run"
[ "$(stop "$run")" = "QSserver stopped." ] || fail "the server's stop did not end on \"QSserver stopped.\""
for _ in $(seq 400); do kill -0 "${pids[0]}" 2>/dev/null || break; sleep 0.05; done
kill -0 "${pids[0]}" 2>/dev/null && fail "the foreground server still runs after its stop"
pids=()

# Nothing left behind: no debug file a client never wrote to, no socket of a stopped server.
# The monitor writes a first line to its debug file at every start (qsmon.dbg stays, not empty).
[ -s "$run/qsmon.dbg" ] || fail "the monitor's debug file is missing or empty"
strays=$(cd "$work" && find run daemon \( -name '*.dbg' ! -name 'srv_*.dbg' ! -name qsmon.dbg -o -type s \) -print)
[ -z "$strays" ] || { ls -laR "$run" "$drun" >&2; fail "files left behind: $strays"; }
[ "$(cd "$run" && ls)" = "$(printf 'client.cm\nhome\nnamed.cm\nqshome\nqsmon.dbg\nqsserver.cm\nsockets')" ] ||
  { ls -la "$run" >&2; fail "unexpected files in the working directory"; }
echo "new-user paths checked"
