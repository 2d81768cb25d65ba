#!/usr/bin/env bash
# Requests per second of the daemon's GET /health against nginx serving the
# same body, with a new connection per request (wrk, Connection: close).
# Both servers are pinned to the same N cores: nginx runs N worker
# processes, the daemon its one worker thread per logical processor. wrk
# runs on the other cores when there are any. Prints both rates, the ratio
# and the daemon's p99 latency; the targets are a ratio of at least 1.0 and
# a p99 under 2 ms. Missing a target is reported, not a failure: the exit
# status is non-zero only when the comparison could not be made.
#
# Everything stays on 127.0.0.1 and in a private temporary folder: nginx
# gets its own configuration there (never the system one) and the daemon
# its own VARNHOLT_ZORLA_HOME. nginx and wrk are installed with apt-get
# when missing.
#
# Usage: bench/http_health.sh [daemon program]
# Environment: BENCH_CORES (2), BENCH_SECONDS (10), BENCH_WARMUP_SECONDS (2),
#              BENCH_WRK_THREADS (2), BENCH_CONNECTIONS (32)
set -euo pipefail

daemon_program=${1:-build/release/bin/varnholt-zorla-daemon}
cores=${BENCH_CORES:-2}
seconds=${BENCH_SECONDS:-10}
warmup_seconds=${BENCH_WARMUP_SECONDS:-2}
wrk_threads=${BENCH_WRK_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}

say() { echo "http-health: $*" >&2; }
fail() { say "$*"; exit 1; }

[ -x "$daemon_program" ] || fail "no daemon program at $daemon_program (build it first)"

# ---- nginx and wrk, from Debian's packages, only when missing -------------

install_missing() {
  local missing=() package
  for package in nginx wrk; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  say "installing ${missing[*]}"
  # The package would start the system's nginx on port 80; a policy that
  # refuses service starts keeps it down while apt runs.
  local policy=/usr/sbin/policy-rc.d own_policy=no
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=yes
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive
  { "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } ||
    status=$?
  [ "$own_policy" = yes ] && "${sudo[@]}" rm -f "$policy"
  return "$status"
}
install_missing || fail "could not install nginx and wrk"
nginx_program=/usr/sbin/nginx
[ -x "$nginx_program" ] || fail "nginx is installed but $nginx_program is missing"

# ---- cores: the first N allowed ones for the servers, the rest for wrk ---

allowed=()
affinity=$(taskset -cp $$ | sed 's/.*: *//')
IFS=, read -r -a ranges <<<"$affinity"
for range in "${ranges[@]}"; do
  if [[ $range == *-* ]]; then
    for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do allowed+=("$cpu"); done
  else
    allowed+=("$range")
  fi
done
# Leave wrk at least half of the machine, so the client is not what limits.
if [ "$cores" -gt $((${#allowed[@]} / 2)) ]; then
  cores=$((${#allowed[@]} / 2))
  [ "$cores" -lt 1 ] && cores=1
fi
join_cpus() { local IFS=,; echo "$*"; }
server_cpus=$(join_cpus "${allowed[@]:0:cores}")
if [ "${#allowed[@]}" -gt "$cores" ]; then
  client_cpus=$(join_cpus "${allowed[@]:cores}")
else
  client_cpus=$server_cpus
fi

# ---- temporary folder and cleanup ----------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/zorla-http-health.XXXXXX")
daemon_pid=
daemon_port=
nginx_pid=

# One HTTP/1.1 exchange with 127.0.0.1:<port> over bash's /dev/tcp; prints
# the whole response. Fails after 5 s.
http_exchange() {
  local port=$1 method=$2 path=$3
  timeout 5 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" "$2" "$3" "$1" >&3
    cat <&3' _ "$port" "$method" "$path"
}
response_body() { sed '1,/^\r$/d'; }

stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  if kill -0 "$daemon_pid" 2>/dev/null && [ -n "$daemon_port" ]; then
    http_exchange "$daemon_port" POST /stop >/dev/null 2>&1 || true
    for _ in $(seq 100); do
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if kill -0 "$daemon_pid" 2>/dev/null; then
    say "the daemon did not stop after POST /stop; terminating it"
    kill -TERM "$daemon_pid" 2>/dev/null || true
  fi
  wait "$daemon_pid" 2>/dev/null || true
  [ -f "$home/daemon.json" ] && say "the daemon left its daemon.json in place"
  daemon_pid=
}

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

cleanup() {
  stop_daemon
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the daemon ----------------------------------------------------------

home="$work/zorla-home"
mkdir -p "$home"
# No update check: it would reach beyond this machine.
printf '{"autoCheckUpdates":false}\n' >"$home/settings.json"
# A clean environment, so no inherited setting points anywhere; an API base
# that is not an http(s) URL disables every remote request.
env -i PATH="$PATH" HOME="$work" VARNHOLT_ZORLA_HOME="$home" \
  taskset -c "$server_cpus" "$daemon_program" --host 127.0.0.1 --port 0 --api-base-url disabled \
  >"$work/daemon.log" 2>&1 &
daemon_pid=$!

for _ in $(seq 100); do
  if [ -f "$home/daemon.json" ]; then
    daemon_port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$home/daemon.json" | head -n 1)
    [ -n "$daemon_port" ] && break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; fail "the daemon exited before writing daemon.json"; }
  sleep 0.1
done
[ -n "$daemon_port" ] || { cat "$work/daemon.log" >&2; fail "the daemon wrote no daemon.json with a port within 10 s"; }

daemon_response=$(http_exchange "$daemon_port" GET /health) || fail "GET /health of the daemon failed"
health_body=$(printf '%s' "$daemon_response" | response_body)
[ -n "$health_body" ] || fail "the daemon's GET /health has no body"
printf '%s' "$daemon_response" | head -n 1 | grep -q '^HTTP/1.1 200 ' ||
  fail "the daemon's GET /health did not answer 200: $(printf '%s' "$daemon_response" | head -n 1)"

# ---- nginx, serving the same body ----------------------------------------

nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
# `return` is nginx's cheapest answer, but its text is scanned for
# variables; a body with `$`, a quote or a backslash is served from a file.
if [[ $health_body == *[\$\'\\]* ]]; then
  printf '%s' "$health_body" >"$nginx_dir/health.json"
  health_location="default_type application/json; alias $nginx_dir/health.json;"
else
  health_location="default_type application/json; return 200 '$health_body';"
fi

write_nginx_config() {
  local port=$1
  cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes $cores;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $nginx_dir/client_body;
    proxy_temp_path $nginx_dir/proxy;
    fastcgi_temp_path $nginx_dir/fastcgi;
    uwsgi_temp_path $nginx_dir/uwsgi;
    scgi_temp_path $nginx_dir/scgi;
    server {
        listen 127.0.0.1:$port;
        location = /health { $health_location }
    }
}
EOF
}

# No way to ask nginx for the port it got, so try free-looking ports until
# one binds.
nginx_port=
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  write_nginx_config "$port"
  taskset -c "$server_cpus" "$nginx_program" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" \
    >>"$work/nginx.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if nginx_response=$(http_exchange "$port" GET /health 2>/dev/null) && [ -n "$nginx_response" ]; then
      nginx_port=$port
      break
    fi
    sleep 0.1
  done
  [ -n "$nginx_port" ] && break
  stop_nginx
done
[ -n "$nginx_port" ] || { cat "$work/nginx.log" "$nginx_dir/error.log" >&2 2>/dev/null; fail "nginx did not start"; }
nginx_body=$(printf '%s' "$nginx_response" | response_body)
[ "$nginx_body" = "$health_body" ] || fail "nginx answers $nginx_body, the daemon $health_body"

# ---- measurements ---------------------------------------------------------

# Latency in milliseconds from wrk's "850.00us", "1.20ms" or "1.02s".
to_ms() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); printf "%.3f", t / 1000 }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); printf "%.3f", t }
    else if (t ~ /m$/) { sub(/m$/, "", t); printf "%.3f", t * 60000 }
    else if (t ~ /s$/) { sub(/s$/, "", t); printf "%.3f", t * 1000 }
    else { printf "nan" } }'
}

# Whether the named server still runs; when not, shows the end of its log.
server_alive() {
  local pid log
  case $1 in
    daemon) pid=$daemon_pid log="$work/daemon.log" ;;
    *) pid=$nginx_pid log="$nginx_dir/error.log" ;;
  esac
  kill -0 "$pid" 2>/dev/null && return 0
  say "$1 is no longer running; the end of its log:"
  tail -n 20 "$log" >&2 || true
  return 1
}

run_wrk() {
  local port=$1 duration=$2
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency \
    -H 'Connection: close' "http://127.0.0.1:$port/health"
}

# Sets <name>_rps, <name>_p50, <name>_p99 and <name>_errors from wrk's report.
measure() {
  local name=$1 port=$2 report
  if [ "$warmup_seconds" -gt 0 ]; then
    run_wrk "$port" "$warmup_seconds" >/dev/null || { server_alive "$name"; fail "wrk failed against $name"; }
  fi
  report=$(run_wrk "$port" "$seconds") || fail "wrk failed against $name"
  server_alive "$name" || fail "$name ended during the measurement"
  printf '%s\n' "$report" >"$work/wrk-$name.txt"
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$report")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$report")")
  errors=$({ grep -E 'Socket errors|Non-2xx' <<<"$report" || true; } | sed 's/^ *//' | paste -sd ';' -)
  [ -n "$rps" ] || { printf '%s\n' "$report" >&2; fail "no request rate in wrk's report for $name"; }
  printf -v "${name}_rps" '%s' "$rps"
  printf -v "${name}_p50" '%s' "$p50"
  printf -v "${name}_p99" '%s' "$p99"
  printf -v "${name}_errors" '%s' "${errors:-none}"
}

echo "== http health: GET /health with Connection: close, servers on cpus $server_cpus ($cores each:" \
  "daemon threads per logical processor, nginx worker_processes $cores), wrk on cpus $client_cpus" \
  "(-t$wrk_threads -c$connections -d${seconds}s)"
measure daemon "$daemon_port"
measure nginx "$nginx_port"

ratio=$(awk -v a="$daemon_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
ratio_verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0 ? "met" : "missed") }')
p99_verdict=$(awk -v p="$daemon_p99" 'BEGIN { print (p < 2.0 ? "met" : "missed") }')

printf '%-7s %12s requests/s   p50 %8s ms   p99 %8s ms   errors: %s\n' \
  daemon "$daemon_rps" "$daemon_p50" "$daemon_p99" "$daemon_errors" \
  nginx "$nginx_rps" "$nginx_p50" "$nginx_p99" "$nginx_errors"
echo "ratio daemon/nginx: $ratio (target >= 1.0: $ratio_verdict)"
echo "daemon p99: $daemon_p99 ms (target < 2 ms: $p99_verdict)"

stop_daemon
stop_nginx
