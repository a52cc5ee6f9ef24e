#!/usr/bin/env bash
# Builds and installs everything (scripts/build.sh), shows publish and subscribe once through a
# server of its own on the local link (scripts/demo.sh), then runs the message server in the
# foreground on loopback only: a private home and socket directory under ./run, clients on TCP
# port ${QS_PORT:-5101} of 127.0.0.1 and on the local link, no discovery socket, and the other
# servers of a group looked for on loopback.  Stop it with Control-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
echo "== publish/subscribe demonstration"
bash scripts/demo.sh install/bin
echo "== the message server"
port=${QS_PORT:-5101}
run=$PWD/run
mkdir -p "$run/qshome/standard" "$run/home" "$run/sockets"
: > "$run/qshome/standard/qsserver.cm"
echo "This is a local build of the QS messaging middleware; see README.md." > "$run/qshome/standard/support.txt"
cat > "$run/qsserver.cm" <<CMDS
setopt conn_names tcp:127.0.0.1:$port, local
setopt server_names tcp:127.0.0.1:$port
CMDS
echo "qsserver: clients connect to tcp:127.0.0.1:$port or the local link (QSSOCKETDIR=$run/sockets)"
cd "$run"
exec env QSHOME="$run/qshome" HOME="$run/home" QSSOCKETDIR="$run/sockets" \
  "$OLDPWD/install/bin/qsserver" -no_daemon -command "$run/qsserver.cm" "$@"
