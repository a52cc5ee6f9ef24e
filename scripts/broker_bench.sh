#!/usr/bin/env bash
# The broker comparison.  Installs nats-server, mosquitto and redis-server (with the client
# libraries the bench program needs) when missing, builds qs_broker_bench, starts the three
# brokers and qsserver in a temporary directory on loopback only (own configuration files, no
# persistence; qsserver listens on a local link and on TCP), and for the routed row a second
# qsserver linked to the first and a two-node NATS cluster, runs the bench, stops everything
# and prints the table.  The guaranteed rows use file-based guaranteed delivery of the qsserver
# clients in the temporary directory, a JetStream server (nats-server -js) with its store there
# and a second mosquitto with persistence there.  The encrypted row switches qsserver's own
# connection encryption on in each client and runs NATS over TLS: a nats-server with a
# certificate made here at run time by the openssl command (a key and a self-signed certificate
# for 127.0.0.1 in a directory of the temporary one that only this user may read), which the
# clients check.
#
# Every broker runs on the same CPUs (taskset; a quarter of them, at least one) and the bench's
# clients on the others, so single- and multi-threaded brokers get the same hardware; the
# split is printed above the table.  The descriptor limit is raised to the hard limit for the
# brokers and the bench (the connection scale row holds 10,000 idle clients).
#
# Usage: scripts/broker_bench.sh [--smoke] [--qs-only] [--no-qs] [--nats-only] [--no-install]
#                                [--broker-cpus LIST] [--no-taskset]
#                                [--bench PATH] [--qsserver PATH] [-- ARGS FOR qs_broker_bench...]
#   --smoke       qsserver alone, small counts: checks only that every message arrives
#   --no-install  neither install packages nor build; use --bench and --qsserver (or build-bench/)
#   --no-qs       the three other brokers only (a look at them without qsserver)
#   --qs-only     qsserver alone with the full counts (for profiling the server)
#   --nats-only   qsserver beside nats-server alone (its cluster, TLS and JetStream servers),
#                 without mosquitto and redis: the systems the goals compare, in less time
#   --broker-cpus the brokers' CPUs (a taskset list such as 0-3); the clients get the others
#   --no-taskset  no placement: brokers and clients share every CPU
# QS_BENCH_SERVER_WRAPPER, when set, is put before the command of both qsservers (for example
# "valgrind --tool=callgrind --callgrind-out-file=/tmp/qsserver.%p.cg" to profile them: %p
# gives each its own file).
# QS_BENCH_SERVER_COMMANDS adds lines (separated by ';') to the command file of both qsservers,
# for example "setopt _server_writer_threads 4".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
install=1
with_qs=1
brokers=1
others=1
bench=""
qsserver=""
broker_cpus=""
pin=1
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; brokers=0 ;;
    --qs-only) brokers=0 ;;
    --no-install) install=0 ;;
    --no-qs) with_qs=0 ;;
    --nats-only) others=0 ;;
    --bench) bench=$2; shift ;;
    --qsserver) qsserver=$2; shift ;;
    --broker-cpus) broker_cpus=$2; shift ;;
    --no-taskset) pin=0 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--smoke] [--qs-only] [--no-qs] [--nats-only] [--no-install] [--broker-cpus LIST] [--no-taskset] [--bench PATH] [--qsserver PATH] [-- bench args]" >&2; exit 2 ;;
  esac
  shift
done

if [ "$install" = 1 ]; then
  if [ "$brokers" = 1 ]; then
    bash "$root/scripts/deps.sh" nats-server mosquitto redis-server
  else
    bash "$root/scripts/deps.sh"
  fi
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build-bench" -j"$(nproc)" --target qs_broker_bench qsserver_program
fi
[ -n "$bench" ] || bench=$root/build-bench/bench/qs_broker_bench
[ -n "$qsserver" ] || qsserver=$root/build-bench/server/qsserver
for f in "$bench" $([ "$with_qs" = 1 ] && echo "$qsserver"); do
  [ -x "$f" ] || { echo "$0: $f is missing (build first, or leave out --no-install)" >&2; exit 1; }
done
bench=$(realpath "$bench")
qsserver=$(realpath "$qsserver")

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The core split: brokers on broker_cpus, the bench and its clients on the other CPUs this
# script may use.
allowed=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//')
expand_cpus() {
  local part
  local IFS=,
  for part in $1; do
    if [[ $part == *-* ]]; then
      seq "${part%-*}" "${part#*-}"
    else
      echo "$part"
    fi
  done
}
pin_broker=()
pin_clients=()
cores_text="no placement (brokers and clients share every CPU)"
if [ "$pin" = 1 ] && command -v taskset >/dev/null && [ -n "$allowed" ]; then
  mapfile -t cpus < <(expand_cpus "$allowed")
  if [ "${#cpus[@]}" -ge 2 ]; then
    if [ -z "$broker_cpus" ]; then
      n=$(( (${#cpus[@]} + 3) / 4 ))
      broker_cpus=$(IFS=,; echo "${cpus[*]:0:$n}")
    fi
    mapfile -t bcpus < <(expand_cpus "$broker_cpus")
    client_list=()
    for c in "${cpus[@]}"; do
      [[ " ${bcpus[*]} " == *" $c "* ]] || client_list+=("$c")
    done
    if [ "${#client_list[@]}" -gt 0 ]; then
      client_cpus=$(IFS=,; echo "${client_list[*]}")
      pin_broker=(taskset -c "$broker_cpus")
      pin_clients=(taskset -c "$client_cpus")
      cores_text="brokers on CPUs $broker_cpus (${#bcpus[@]}), clients on CPUs $client_cpus (${#client_list[@]})"
    fi
  fi
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/broker_bench.XXXXXX")
pids=()
stop_wait=50  # tenths of a second
[ -n "${QS_BENCH_SERVER_WRAPPER:-}" ] && stop_wait=600
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    # Each program gets a few seconds to end by itself, then it is killed.
    for _ in $(seq "$stop_wait"); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A TCP port on loopback that nothing listens on (the kernel's choice for port 0).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until something accepts connections on 127.0.0.1:<port>, for at most 20 s.
wait_port() {
  local port=$1 name=$2 i
  for i in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$0: $name did not start listening on port $port; its log:" >&2
  cat "$tmp/$name.log" >&2 || true
  exit 1
}

args=()

# qsserver: its own home, socket directory and command file; listens on the local link and on
# TCP loopback; the names of other servers point at loopback too, and no discovery is used.
if [ "$with_qs" = 1 ]; then
  qs_port=$(free_port)
  group_port=$(free_port)
  mkdir -p "$tmp/qshome/standard" "$tmp/home" "$tmp/sockets"
  : >"$tmp/qshome/standard/qsserver.cm"
  echo "For support see the README of this installation." >"$tmp/qshome/standard/support.txt"
  printf '%s\n' "setopt server_names tcp:127.0.0.1:$group_port" \
    "setopt conn_names local, tcp:127.0.0.1:$qs_port" "setopt trusted_peers 127.0.0.1" >"$tmp/qsserver.cm"
  server_commands() { tr ';' '\n' <<<"${QS_BENCH_SERVER_COMMANDS:-}" | sed '/^ *$/d'; }
  server_commands >>"$tmp/qsserver.cm"
  (
    cd "$tmp"
    export QSHOME=$tmp/qshome HOME=$tmp/home QSSOCKETDIR=$tmp/sockets
    unset QSDEBUGFILENAME
    exec "${pin_broker[@]}" ${QS_BENCH_SERVER_WRAPPER:-} "$qsserver" -no_daemon -command "$tmp/qsserver.cm"
  ) >"$tmp/qsserver.log" 2>&1 &
  pids+=($!)
  qs_pid=$!
  args+=(--pid "qs-tcp=$qs_pid" --pid "qs-local=$qs_pid" --pid "qs-tcp-gmd=$qs_pid" --pid "qs-tcp-enc=$qs_pid")
  wait_port "$qs_port" qsserver
  mkdir -p "$tmp/qsgmd"
  args+=(--qs-tcp "tcp:127.0.0.1:$qs_port" --qs-local "local:_node:QSSERVER" --qs-gmd-dir "$tmp/qsgmd" --qs-encrypted)

  # The routed row: a second qsserver on TCP only that links to the first as a server of its
  # group (both trust loopback peers); the publisher uses the first, the subscribers the second.
  qs2_port=$(free_port)
  printf '%s\n' "setopt conn_names tcp:127.0.0.1:$qs2_port" \
    "setopt server_names connect_one:tcp:127.0.0.1:$qs_port" \
    "setopt unique_subject /_bench_routed" "setopt trusted_peers 127.0.0.1" >"$tmp/qsserver2.cm"
  server_commands >>"$tmp/qsserver2.cm"
  (
    cd "$tmp"
    export QSHOME=$tmp/qshome HOME=$tmp/home QSSOCKETDIR=$tmp/sockets
    unset QSDEBUGFILENAME
    exec "${pin_broker[@]}" ${QS_BENCH_SERVER_WRAPPER:-} "$qsserver" -no_daemon -command "$tmp/qsserver2.cm"
  ) >"$tmp/qsserver2.log" 2>&1 &
  pids+=($!)
  args+=(--pid "qs-tcp-routed=$qs_pid,$!")
  wait_port "$qs2_port" qsserver2
  args+=(--qs-routed "tcp:127.0.0.1:$qs_port,tcp:127.0.0.1:$qs2_port")
fi

if [ "$brokers" = 1 ]; then
  nats_port=$(free_port)
  cat >"$tmp/nats.conf" <<EOF
listen: 127.0.0.1:$nats_port
max_pending: 1GB
write_deadline: "30s"
EOF
  "${pin_broker[@]}" nats-server -c "$tmp/nats.conf" >"$tmp/nats.log" 2>&1 &
  pids+=($!)
  args+=(--pid "nats=$!")

  # The routed row: a two-node cluster of its own, each node with its client port and a route
  # to the other.
  nats_r_ports=("$(free_port)" "$(free_port)")
  nats_r_pids=()
  route_ports=("$(free_port)" "$(free_port)")
  for n in 0 1; do
    cat >"$tmp/nats_r$n.conf" <<EOF
listen: 127.0.0.1:${nats_r_ports[$n]}
max_pending: 1GB
write_deadline: "30s"
cluster {
  name: bench
  listen: 127.0.0.1:${route_ports[$n]}
  routes: [nats-route://127.0.0.1:${route_ports[$((1 - n))]}]
}
EOF
    "${pin_broker[@]}" nats-server -c "$tmp/nats_r$n.conf" >"$tmp/nats_r$n.log" 2>&1 &
    pids+=($!)
    nats_r_pids+=($!)
  done
  args+=(--pid "nats-routed=${nats_r_pids[0]},${nats_r_pids[1]}")

  # The encrypted row: nats-server with TLS, its key and certificate made for this run only.
  if command -v openssl >/dev/null; then
    mkdir -m 700 "$tmp/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
      -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
      -keyout "$tmp/tls/key.pem" -out "$tmp/tls/cert.pem" >/dev/null 2>&1
    chmod 600 "$tmp/tls/key.pem"
    nats_tls_port=$(free_port)
    cat >"$tmp/nats_tls.conf" <<EOF
listen: 127.0.0.1:$nats_tls_port
max_pending: 1GB
write_deadline: "30s"
tls {
  cert_file: "$tmp/tls/cert.pem"
  key_file: "$tmp/tls/key.pem"
}
EOF
    "${pin_broker[@]}" nats-server -c "$tmp/nats_tls.conf" >"$tmp/nats_tls.log" 2>&1 &
    pids+=($!)
    args+=(--pid "nats-enc=$!")
  else
    echo "$0: no openssl command: the encrypted row runs without NATS over TLS" >&2
  fi

  # Guaranteed rows: JetStream with its file store here (the store's default fsync interval).
  js_port=$(free_port)
  mkdir -p "$tmp/jetstream"
  cat >"$tmp/jetstream.conf" <<EOF
listen: 127.0.0.1:$js_port
max_pending: 1GB
write_deadline: "30s"
jetstream {
  store_dir: "$tmp/jetstream"
}
EOF
  "${pin_broker[@]}" nats-server -js -c "$tmp/jetstream.conf" >"$tmp/jetstream.log" 2>&1 &
  pids+=($!)
  args+=(--pid "nats-gmd=$!")

  # A mosquitto on 127.0.0.1:<port> named <name> (configuration and log in the temp directory),
  # with the extra configuration lines given; unlimited queues.
  start_mosquitto() {
    local port=$1 name=$2
    shift 2
    {
      echo "listener $port 127.0.0.1"
      printf '%s\n' "allow_anonymous true" "$@" "max_queued_messages 0" "max_queued_bytes 0" \
        "set_tcp_nodelay true" "log_dest stderr" "log_type error"
    } >"$tmp/$name.conf"
    "${pin_broker[@]}" mosquitto -c "$tmp/$name.conf" >"$tmp/$name.log" 2>&1 &
    pids+=($!)
    last_pid=$!
  }
  if [ "$others" = 1 ]; then
    mqtt_port=$(free_port)
    start_mosquitto "$mqtt_port" mosquitto "persistence false"
    args+=(--pid "mqtt=$last_pid")
    # QoS 1 with persistence (saved at the default autosave interval and on exit); as many QoS 1
    # messages in flight to each client as the publisher's window.
    mqtt_q1_port=$(free_port)
    mkdir -p "$tmp/mosquitto_q1"
    start_mosquitto "$mqtt_q1_port" mosquitto_q1 "persistence true" "persistence_location $tmp/mosquitto_q1/" \
      "max_inflight_messages 1000"
    args+=(--pid "mqtt-gmd=$last_pid")

    redis_port=$(free_port)
    cat >"$tmp/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
protected-mode yes
daemonize no
dir $tmp
save ""
appendonly no
client-output-buffer-limit pubsub 0 0 0
maxclients 15000
EOF
    "${pin_broker[@]}" redis-server "$tmp/redis.conf" >"$tmp/redis.log" 2>&1 &
    pids+=($!)
    args+=(--pid "redis=$!")
  fi

  wait_port "$nats_port" nats
  wait_port "${nats_r_ports[0]}" nats_r0
  wait_port "${nats_r_ports[1]}" nats_r1
  args+=(--nats-routed "127.0.0.1:${nats_r_ports[0]},127.0.0.1:${nats_r_ports[1]}")
  if [ -n "${nats_tls_port:-}" ]; then
    wait_port "$nats_tls_port" nats_tls
    args+=(--nats-tls "127.0.0.1:$nats_tls_port" --nats-tls-ca "$tmp/tls/cert.pem")
  fi
  wait_port "$js_port" jetstream
  args+=(--jetstream "127.0.0.1:$js_port" --nats "127.0.0.1:$nats_port")
  if [ "$others" = 1 ]; then
    wait_port "$mqtt_q1_port" mosquitto_q1
    wait_port "$mqtt_port" mosquitto
    wait_port "$redis_port" redis
    args+=(--mqtt-qos1 "127.0.0.1:$mqtt_q1_port" --mqtt "127.0.0.1:$mqtt_port" --redis "127.0.0.1:$redis_port")
  fi
fi
[ "$smoke" = 1 ] && args+=(--smoke)

# The qsserver clients find the same home and socket directory as the server.
status=0
QSHOME=$tmp/qshome HOME=$tmp/home QSSOCKETDIR=$tmp/sockets "${pin_clients[@]}" "$bench" "${args[@]}" --cores "$cores_text" \
  "${extra[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  echo "$0: the bench ended with status $status; qsserver's output:" >&2
  cat "$tmp/qsserver.log" >&2 || true
fi
exit "$status"
