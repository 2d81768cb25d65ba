#!/usr/bin/env bash
# What the tray program `varnholt-zorla-tray` costs at rest, with the
# desktop shell's own figures beside it: each runs on a display of its own
# (Xvfb) with a session bus of its own, and once settled is measured for
# BENCH_SECONDS (60): its resident size at the end and the processor time
# it used meanwhile, as a share of one processor.
#
#  * The tray program runs against a stand-in daemon and web UI (a small
#    Node.js server on 127.0.0.1) for a signed-in data set with one working
#    member, as `zorla start` starts it: it polls them every 5 s. A tray
#    host (tray-host-probe) shows its menu. It is measured twice: as
#    started, and once its About window (which takes the web engine in)
#    was opened from the menu and closed again.
#  * The desktop shell brings up the local services of a state directory of
#    its own (on free ports) and shows the web UI; its web engine's
#    processes are given apart. The services are stopped afterwards.
#
# Targets for the tray program: at most 60 MB resident and 0.2 % of one
# processor. Missing one is reported, not a failure: the exit status is
# non-zero only when a program could not be measured.
#
# Usage: bench/tray_idle.sh [program folder] (default build/bin)
# Environment: BENCH_SECONDS (60), BENCH_SETTLE_SECONDS (10)
set -euo pipefail

bin_dir=$(cd "${1:-build/bin}" && pwd)
seconds=${BENCH_SECONDS:-60}
settle=${BENCH_SETTLE_SECONDS:-10}

say() { echo "tray-idle: $*" >&2; }
fail() { say "$*"; exit 1; }

for program in varnholt-zorla-tray varnholt_zorla zorla ownership-fixture tray-host-probe; do
  [ -x "$bin_dir/$program" ] || fail "no $program in $bin_dir (build it first)"
done

# Everything below runs on the display and session bus of its own.
if [ -z "${ZORLA_TRAY_IDLE_INNER:-}" ]; then
  command -v xvfb-run >/dev/null || fail "xvfb-run is missing (scripts/install-deps)"
  command -v dbus-run-session >/dev/null || fail "dbus-run-session is missing (scripts/install-deps)"
  exec env ZORLA_TRAY_IDLE_INNER=1 xvfb-run -a dbus-run-session -- "$0" "$bin_dir" 2> >(grep -v '^dbus-daemon' >&2)
fi

node=node
[ -x "$bin_dir/node" ] && node=$bin_dir/node
command -v "$node" >/dev/null || fail "Node.js is missing (scripts/install-deps)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

clock_ticks=$(getconf CLK_TCK)
# Processor time of process $1 so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Resident size of process $1 in kB.
resident_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
alive() { kill -0 "$1" 2>/dev/null; }

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Measures process $1 (named $2): settles, then takes the processor time
# over the measured seconds and the resident size at their end. Prints
# "<resident MB> <cpu %>".
measure() {
  local pid=$1 name=$2 before after
  sleep "$settle"
  alive "$pid" || fail "$name ended before it was measured"
  before=$(cpu_ticks "$pid")
  sleep "$seconds"
  alive "$pid" || fail "$name ended while it was measured"
  after=$(cpu_ticks "$pid")
  awk -v kb="$(resident_kb "$pid")" -v used=$((after - before)) -v tick="$clock_ticks" -v s="$seconds" \
    'BEGIN { printf "%.1f %.2f\n", kb / 1024, 100 * used / tick / s }'
}

# ---- the tray program against its stand-ins --------------------------------------------------
state=$work/tray/state
mkdir -p "$work/tray"
"$bin_dir/ownership-fixture" "$state" --user-config "$work/tray/user.json" >"$work/tray/fixture" ||
  fail "the signed-in data set could not be made"
fixture() { sed -n "s/^$1=//p" "$work/tray/fixture"; }

cat >"$work/stand-ins.mjs" <<'JS'
// The daemon's GET /status for the signed-in context (one working member)
// and the web UI's routes the tray reads; everything else is 404.
import http from "node:http";
const [generation, ownerKey, datasetId] = process.argv.slice(2);
const status = {
  success: true, ownership: { generation, ownerKey, datasetId }, service: "varnholt-zorla-daemon",
  version: "0", url: "", stateDir: "", deviceId: "bench", acceptingWork: true, queueDepth: 0,
  activeRuns: 1, account: { planState: "unknown" }, onlineMembers: 1, workingAgents: 1, queuedJobs: 0,
  scheduledJobs: 0, members: [{ id: "m1", name: "Ada", status: "working", working: true }],
  launchAtLoginPolicy: "disabled", telemetryPolicy: "disabled",
};
const answer = (response, code, body) => {
  response.writeHead(code, { "content-type": "application/json" });
  response.end(JSON.stringify(body));
};
const daemon = http.createServer((request, response) =>
  request.url === "/status" ? answer(response, 200, status) : answer(response, 404, { success: false }));
const web = http.createServer((request, response) => {
  if (request.url.startsWith("/api/chat/")) return answer(response, 200, { pending: [] });
  if (request.url === "/api/members/breaks") return answer(response, 200, {});
  if (request.url.startsWith("/app-info/")) {
    response.writeHead(200, { "content-type": "text/html" });
    return response.end("<!doctype html><title>About</title><h1>Varnholt Zorla</h1>");
  }
  return answer(response, 404, { success: false });
});
daemon.listen(0, "127.0.0.1", () =>
  web.listen(0, "127.0.0.1", () => console.log(`${daemon.address().port} ${web.address().port}`)));
JS
"$node" "$work/stand-ins.mjs" "$(fixture generation)" "$(fixture owner-key)" "$(fixture dataset-id)" \
  >"$work/ports" &
pids+=($!)
wait_for '[ -s "$work/ports" ]' 20 || fail "the stand-ins did not start"
read -r daemon_port web_port <"$work/ports"
web_ui=http://127.0.0.1:$web_port
printf '{"host":"127.0.0.1","port":%s,"openUrl":"%s","apiBaseUrl":"http://127.0.0.1:%s"}\n' \
  "$daemon_port" "$web_ui" "$daemon_port" >"$state/config.json"

# The tray host first, so that the program's icon registers with it.
coproc host { "$bin_dir/tray-host-probe" 2>"$work/tray/host.log"; }
pids+=("$host_PID")
# Sends the tray host one command and checks its answer.
host_says() {
  local answer
  echo "$1" >&"${host[1]}"
  read -r -t 120 answer <&"${host[0]}" || fail "the tray host did not answer $1"
  [ "$answer" = "$2" ] || fail "the tray host answered $1 with: $answer"
}
read -r -t 30 ready <&"${host[0]}" && [ "$ready" = ready ] || fail "the tray host did not start"

HOME=$work/tray VARNHOLT_ZORLA_HOME=$state VARNHOLT_USER_CONFIG_PATH=$work/tray/user.json \
  "$bin_dir/varnholt-zorla-tray" --host 127.0.0.1 --port "$daemon_port" --open-url "$web_ui" \
  >"$work/tray/tray.log" 2>&1 &
tray=$!
pids+=("$tray")
say "measuring varnholt-zorla-tray for ${seconds}s"
read -r tray_mb tray_cpu <<<"$(measure "$tray" varnholt-zorla-tray)"
say "opening and closing About of varnholt-zorla-tray"
host_says "click About Varnholt Zorla" clicked
host_says "shown $tray About Varnholt Zorla" shown
host_says "close $tray About Varnholt Zorla" closed
say "measuring varnholt-zorla-tray after About for ${seconds}s"
read -r about_mb about_cpu <<<"$(measure "$tray" varnholt-zorla-tray)"
kill "$tray"

# ---- the desktop shell with the local services -----------------------------------------------
shell_state=$work/shell/state
mkdir -p "$shell_state"
# Free ports of their own: none of the defaults a running system may hold.
echo '{"port":0}' >"$shell_state/config.json"
shell_env=(HOME="$work/shell" VARNHOLT_ZORLA_HOME="$shell_state")
env "${shell_env[@]}" "$bin_dir/varnholt_zorla" >"$work/shell/shell.log" 2>&1 &
shell=$!
pids+=("$shell")
stop_services() { env "${shell_env[@]}" "$bin_dir/zorla" stop >/dev/null 2>&1 || true; }
if ! wait_for '[ -s "$shell_state/tray.json" ] || ! alive "$shell"' 120 || ! alive "$shell"; then
  stop_services
  sed 's/^/  /' "$work/shell/shell.log" >&2
  fail "the desktop shell did not bring its services up"
fi
say "measuring varnholt_zorla for ${seconds}s"
# The processes whose parent is process $1.
children_of() {
  local file line parent
  for file in /proc/[0-9]*/stat; do
    line=$(cat "$file" 2>/dev/null) || continue
    read -r _ parent _ <<<"${line##*) }"
    [ "$parent" = "$1" ] && echo "${line%% *}"
  done
  return 0
}
# The web engine's processes: the shell's descendants named after it.
web_engine_pids() {
  local pid
  for pid in $(children_of "$1"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in WebKit*) echo "$pid" ;; esac
    web_engine_pids "$pid"
  done
}
read -r shell_mb shell_cpu <<<"$(measure "$shell" varnholt_zorla)"
engine_kb=0
for pid in $(web_engine_pids "$shell"); do engine_kb=$((engine_kb + $(resident_kb "$pid"))); done
kill "$shell"
stop_services

verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit) ? "within" : "OVER" }'; }
printf '%-22s %10s %12s\n' "" "resident" "idle CPU"
printf '%-22s %7s MB %10s %%   (target 60 MB: %s; 0.2 %%: %s)\n' varnholt-zorla-tray "$tray_mb" "$tray_cpu" \
  "$(verdict "$tray_mb" 60)" "$(verdict "$tray_cpu" 0.2)"
printf '%-22s %7s MB %10s %%   (target 60 MB: %s; 0.2 %%: %s)\n' "  after About closed" "$about_mb" "$about_cpu" \
  "$(verdict "$about_mb" 60)" "$(verdict "$about_cpu" 0.2)"
printf '%-22s %7s MB %10s %%   (its web engine processes: %s MB more)\n' varnholt_zorla "$shell_mb" "$shell_cpu" \
  "$(awk -v kb="$engine_kb" 'BEGIN { printf "%.1f", kb / 1024 }')"
