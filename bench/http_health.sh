#!/usr/bin/env bash
# Requests per second of the daemon's GET /health against nginx serving the
# same body, with a new connection per request (wrk, Connection: close), in
# two cases:
#  * pinned: both servers on the same N cores (nginx N worker processes, the
#    daemon its event loop per logical processor, so N), wrk on the other
#    cores when there are any;
#  * default: both servers unpinned with their default parallelism (the
#    daemon's loop per processor, nginx `worker_processes auto`), wrk
#    unpinned.
# The four servers run side by side and are measured alternately, several
# rounds, so that every ratio compares figures taken in the same minutes;
# each round prints the load average. Prints the median rate and latencies
# of each (and a daemon's processor time per request), the ratios and the
# targets: daemon/nginx at least 1.0 in both cases, the daemon's default
# rate at least its pinned one, and its p99 at most 2 ms in both. Missing a target is reported, not a failure: the exit
# status is non-zero only when the comparison could not be made.
#
# Everything stays on 127.0.0.1 and in a private temporary folder: nginx
# gets its own configuration there (never the system one) and each daemon
# its own VARNHOLT_ZORLA_HOME. nginx and wrk are installed with apt-get
# when missing.
#
# With BENCH_BASELINE naming another daemon program (an earlier build, to
# see what a change costs), that one runs beside the others in both cases,
# measured in the same rounds right after the daemon, and the daemon's rate
# is compared with it: the ratio of the medians, and the median of the
# ratios of each round, which the target applies to (at least 0.9).
#
# Usage: bench/http_health.sh [daemon program]
# Environment: BENCH_CORES (2), BENCH_SECONDS (5), BENCH_WARMUP_SECONDS (1),
#              BENCH_ROUNDS (3), BENCH_WRK_THREADS (2), BENCH_CONNECTIONS (64),
#              BENCH_BASELINE (none)
set -euo pipefail

daemon_program=${1:-build/bin/varnholt-zorla-daemon}
baseline_program=${BENCH_BASELINE:-}
cores=${BENCH_CORES:-2}
seconds=${BENCH_SECONDS:-5}
warmup_seconds=${BENCH_WARMUP_SECONDS:-1}
rounds=${BENCH_ROUNDS:-3}
wrk_threads=${BENCH_WRK_THREADS:-2}
connections=${BENCH_CONNECTIONS:-64}

say() { echo "http-health: $*" >&2; }
fail() { say "$*"; exit 1; }

[ -x "$daemon_program" ] || fail "no daemon program at $daemon_program (build it first)"
[ -z "$baseline_program" ] || [ -x "$baseline_program" ] || fail "no baseline daemon program at $baseline_program"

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
# Per server (daemon-pinned, nginx-pinned, daemon-default, nginx-default, and
# baseline-pinned and baseline-default when there is a baseline):
# its pid, port and log, and a daemon's home.
declare -A server_pid=() server_port=() server_log=() daemon_home=()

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
  local name=$1 pid=${server_pid[$1]:-} port=${server_port[$1]:-}
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null && [ -n "$port" ]; then
    http_exchange "$port" POST /stop >/dev/null 2>&1 || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop after POST /stop; terminating it"
    kill -TERM "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  [ -f "${daemon_home[$name]}/daemon.json" ] && say "$name left its daemon.json in place"
  server_pid[$name]=
}

stop_nginx() {
  local pid=${server_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  server_pid[$1]=
}

cleanup() {
  local name
  for name in "${!server_pid[@]}"; do
    case $name in
      daemon-* | baseline-*) stop_daemon "$name" ;;
      *) stop_nginx "$name" ;;
    esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the daemons ---------------------------------------------------------

# start_daemon <name> <program> [cpus]: the daemon on a home of its own,
# pinned to the cpus when given. Sets health_body to its GET /health body.
start_daemon() {
  local name=$1 program=$2 cpus=${3:-} home="$work/$1-home" pin=() pid port=
  mkdir -p "$home"
  # No update check: it would reach beyond this machine.
  printf '{"autoCheckUpdates":false}\n' >"$home/settings.json"
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  # A clean environment, so no inherited setting points anywhere; an API
  # base that is not an http(s) URL disables every remote request.
  env -i PATH="$PATH" HOME="$work" VARNHOLT_ZORLA_HOME="$home" \
    "${pin[@]}" "$program" --host 127.0.0.1 --port 0 --api-base-url disabled \
    >"$work/$name.log" 2>&1 &
  pid=$!
  server_pid[$name]=$pid
  server_log[$name]="$work/$name.log"
  daemon_home[$name]=$home
  for _ in $(seq 100); do
    if [ -f "$home/daemon.json" ]; then
      port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$home/daemon.json" | head -n 1)
      [ -n "$port" ] && break
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$work/$name.log" >&2; fail "$name exited before writing daemon.json"; }
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/$name.log" >&2; fail "$name wrote no daemon.json with a port within 10 s"; }
  server_port[$name]=$port
  local response
  response=$(http_exchange "$port" GET /health) || fail "GET /health of $name failed"
  printf '%s' "$response" | head -n 1 | grep -q '^HTTP/1.1 200 ' ||
    fail "the GET /health of $name did not answer 200: $(printf '%s' "$response" | head -n 1)"
  health_body=$(printf '%s' "$response" | response_body)
  [ -n "$health_body" ] || fail "the GET /health of $name has no body"
}

if [ -n "$baseline_program" ]; then
  start_daemon baseline-pinned "$baseline_program" "$server_cpus"
  start_daemon baseline-default "$baseline_program"
  baseline_health=$health_body
fi
start_daemon daemon-pinned "$daemon_program" "$server_cpus"
start_daemon daemon-default "$daemon_program"
[ -z "$baseline_program" ] || [ "$baseline_health" = "$health_body" ] ||
  fail "the baseline answers $baseline_health, the daemon $health_body"

# ---- nginx, serving the same body ----------------------------------------

# `return` is nginx's cheapest answer, but its text is scanned for
# variables; a body with `$`, a quote or a backslash is served from a file.
if [[ $health_body == *[\$\'\\]* ]]; then
  printf '%s' "$health_body" >"$work/health.json"
  health_location="default_type application/json; alias $work/health.json;"
else
  health_location="default_type application/json; return 200 '$health_body';"
fi

write_nginx_config() {
  local dir=$1 port=$2 workers=$3
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        location = /health { $health_location }
    }
}
EOF
}

# start_nginx <name> <workers> [cpus]. No way to ask nginx for the port it
# got, so try free-looking ports until one binds.
start_nginx() {
  local name=$1 workers=$2 cpus=${3:-} dir="$work/$1" pin=() port pid response=
  mkdir -p "$dir"
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  server_log[$name]="$dir/error.log"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    write_nginx_config "$dir" "$port" "$workers"
    "${pin[@]}" "$nginx_program" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >>"$dir/nginx.log" 2>&1 &
    pid=$!
    server_pid[$name]=$pid
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      if response=$(http_exchange "$port" GET /health 2>/dev/null) && [ -n "$response" ]; then
        server_port[$name]=$port
        break
      fi
      sleep 0.1
    done
    [ -n "${server_port[$name]:-}" ] && break
    stop_nginx "$name"
  done
  [ -n "${server_port[$name]:-}" ] || { cat "$dir/nginx.log" "$dir/error.log" >&2 2>/dev/null; fail "$name did not start"; }
  local body
  body=$(printf '%s' "$response" | response_body)
  [ "$body" = "$health_body" ] || fail "$name answers $body, the daemon $health_body"
}

start_nginx nginx-pinned "$cores" "$server_cpus"
start_nginx nginx-default auto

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
  kill -0 "${server_pid[$1]}" 2>/dev/null && return 0
  say "$1 is no longer running; the end of its log:"
  tail -n 20 "${server_log[$1]}" >&2 || true
  return 1
}

# run_wrk <port> <seconds> [cpus]
run_wrk() {
  local port=$1 duration=$2 cpus=${3:-} pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  "${pin[@]}" wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --latency \
    -H 'Connection: close' "http://127.0.0.1:$port/health"
}

# The processor time (user and system) process <pid> has used, in clock
# ticks; its name, in parentheses, may hold spaces.
clock_ticks=$(getconf CLK_TCK)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

# measure <name> [wrk cpus]: adds "<rps> <p50> <p99> <cpu>" to the server's
# samples and prints the round's line; <cpu> is a daemon's processor time
# per request in microseconds, which the load of other programs on the
# machine sways far less than its rate ("nan" for nginx, whose workers are
# processes of their own).
declare -A samples=() errors=()
measure() {
  local name=$1 cpus=${2:-} port=${server_port[$1]} report pid=${server_pid[$1]} before=
  if [ "$warmup_seconds" -gt 0 ]; then
    run_wrk "$port" "$warmup_seconds" "$cpus" >/dev/null || { server_alive "$name"; fail "wrk failed against $name"; }
  fi
  [[ $name == nginx-* ]] || before=$(cpu_ticks "$pid")
  report=$(run_wrk "$port" "$seconds" "$cpus") || fail "wrk failed against $name"
  server_alive "$name" || fail "$name ended during the measurement"
  local cpu=nan
  if [ -n "$before" ]; then
    cpu=$(awk -v ticks="$(($(cpu_ticks "$pid") - before))" -v hz="$clock_ticks" \
      -v requests="$(awk '/ requests in / { print $1 }' <<<"$report")" \
      'BEGIN { printf "%.1f", (requests > 0 ? ticks / hz * 1e6 / requests : 0) }')
  fi
  printf '%s\n' "$report" >>"$work/wrk-$name.txt"
  local rps p50 p99 failed
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$report")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$report")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$report")")
  failed=$({ grep -E 'Socket errors|Non-2xx' <<<"$report" || true; } | sed 's/^ *//' | paste -sd ';' -)
  [ -n "$rps" ] || { printf '%s\n' "$report" >&2; fail "no request rate in wrk's report for $name"; }
  samples[$name]+="$rps $p50 $p99 $cpu"$'\n'
  [ -n "$failed" ] && errors[$name]+="$failed; "
  printf '  %-15s %10s requests/s   p50 %7s ms   p99 %7s ms   %6s µs cpu/request\n' "$name" "$rps" "$p50" "$p99" \
    "$cpu"
}

# The median of column <n> of a server's samples.
median() {
  printf '%s' "${samples[$1]}" | awk -v column="$2" 'NF { print $column }' | sort -g |
    awk '{ value[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print value[(NR + 1) / 2];
          else printf "%.3f\n", (value[NR / 2] + value[NR / 2 + 1]) / 2 }'
}

# verdict <a> <b> <comparison>: "met" or "missed".
verdict() { awk -v a="$1" -v b="$2" "BEGIN { print (a $3 b ? \"met\" : \"missed\") }"; }

echo "== http health: GET /health with Connection: close, $rounds rounds of ${seconds}s (wrk -t$wrk_threads" \
  "-c$connections); pinned: servers on cpus $server_cpus ($cores daemon loops, $cores nginx workers), wrk on" \
  "cpus $client_cpus; default: everything unpinned (daemon $(nproc) loops, nginx worker_processes auto)"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  measure daemon-pinned "$client_cpus"
  [ -z "$baseline_program" ] || measure baseline-pinned "$client_cpus"
  measure nginx-pinned "$client_cpus"
  measure daemon-default
  [ -z "$baseline_program" ] || measure baseline-default
  measure nginx-default
done

echo "medians of $rounds rounds (load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
servers=(daemon-pinned nginx-pinned daemon-default nginx-default)
[ -z "$baseline_program" ] || servers+=(baseline-pinned baseline-default)
for name in "${servers[@]}"; do
  printf '  %-15s %10s requests/s   p50 %7s ms   p99 %7s ms   %6s µs cpu/request   errors: %s\n' "$name" \
    "$(median "$name" 1)" "$(median "$name" 2)" "$(median "$name" 3)" "$(median "$name" 4)" "${errors[$name]:-none}"
done
for case_name in pinned default; do
  ratio=$(awk -v a="$(median "daemon-$case_name" 1)" -v b="$(median "nginx-$case_name" 1)" \
    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  p99=$(median "daemon-$case_name" 3)
  echo "$case_name: ratio daemon/nginx $ratio (target >= 1.0: $(verdict "$ratio" 1.0 '>=')); daemon p99" \
    "$p99 ms (target <= 2 ms: $(verdict "$p99" 2.0 '<='))"
done
scaling=$(awk -v a="$(median daemon-default 1)" -v b="$(median daemon-pinned 1)" \
  'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "daemon default/pinned rate: $scaling (target >= 1.0: $(verdict "$scaling" 1.0 '>='))"
# round_ratios <case> <column>: the daemon's figure over the baseline's,
# round by round, sorted. The two were measured one right after the other,
# so a load that drifts over the rounds weighs on both sides of each ratio
# alike.
round_ratios() {
  paste -d' ' <(printf '%s' "${samples[daemon-$1]}" | awk -v column="$2" 'NF { print $column }') \
    <(printf '%s' "${samples[baseline-$1]}" | awk -v column="$2" 'NF { print $column }') |
    awk '{ printf "%.3f\n", ($2 > 0 ? $1 / $2 : 0) }' | sort -g
}
middle() {
  awk '{ value[NR] = $1 } END { if (NR % 2) printf "%.2f", value[(NR + 1) / 2];
                                else printf "%.2f", (value[NR / 2] + value[NR / 2 + 1]) / 2 }'
}
if [ -n "$baseline_program" ]; then
  for case_name in pinned default; do
    ratio=$(awk -v a="$(median "daemon-$case_name" 1)" -v b="$(median "baseline-$case_name" 1)" \
      'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    ratios=$(round_ratios "$case_name" 1)
    by_round=$(printf '%s\n' "$ratios" | middle)
    cpu_ratios=$(round_ratios "$case_name" 4)
    echo "$case_name: rate daemon/baseline $ratio of the medians, $by_round by round ($(printf '%s' "$ratios" |
      paste -sd' ' -)) (target >= 0.9: $(verdict "$by_round" 0.9 '>=')); cpu per request daemon/baseline" \
      "$(printf '%s\n' "$cpu_ratios" | middle) by round ($(printf '%s' "$cpu_ratios" | paste -sd' ' -))"
  done
fi
