#!/usr/bin/env bash
# A quick demonstration of publish and subscribe: starts the message server on the local link
# in a private temporary directory (no TCP, no discovery, other servers looked for on loopback
# only), subscribes with qs_subscribe, publishes one message with qs_publish, prints what the
# subscriber received and stops the server.
#
#   scripts/demo.sh <folder with qsserver, qs_subscribe and qs_publish>
#   scripts/demo.sh <qsserver> <qs_subscribe> <qs_publish>
set -euo pipefail
if [[ $# -eq 3 ]]; then
  server=$(realpath "$1") subscribe=$(realpath "$2") publish=$(realpath "$3")
else
  bin=$(cd "$1" && pwd)
  server=$bin/qsserver subscribe=$bin/qs_subscribe publish=$bin/qs_publish
fi
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 20 seconds for a text to appear in a file.
wait_for() {
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: gave up waiting for \"$2\" in $1:" >&2
  cat "$1" >&2 || true
  return 1
}

mkdir -p "$work/qshome/standard" "$work/home" "$work/sockets"
: > "$work/qshome/standard/qsserver.cm"
echo "This is a local build of the QS messaging middleware; see README.md." > "$work/qshome/standard/support.txt"
export QSHOME="$work/qshome" HOME="$work/home" QSSOCKETDIR="$work/sockets"
cat > "$work/server.cm" <<'CMDS'
setopt conn_names local
setopt server_names local:_node:QSSERVER
CMDS
cat > "$work/client.cm" <<'CMDS'
setopt server_names start_never:local:_node:QSSERVER
CMDS

cd "$work"
"$server" -no_daemon -command "$work/server.cm" > server.out 2>&1 &
server_pid=$!
wait_for server.out "QSserver started successfully."

"$subscribe" -command client.cm /demo/news 1 10 > subscriber.out 2>&1 &
sub_pid=$!
wait_for subscriber.out "subscribed to"
echo '$ qs_publish /demo/news "hello from qs_publish"'
"$publish" -command client.cm /demo/news "hello from qs_publish" > publisher.out 2>&1 || { cat publisher.out >&2; exit 1; }
wait "$sub_pid" || { cat subscriber.out >&2; exit 1; }
echo '$ qs_subscribe /demo/news'
grep -v '^Connecting\|^Using\|^Message from\|^Start subscribing' subscriber.out
grep -q '^/demo/news from .*: hello from qs_publish$' subscriber.out
