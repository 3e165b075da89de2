#!/usr/bin/env bash
# Proxy benchmark: nginx as the origin, the zandrel proxy driver (single-level), with --baseline the driver
# of a previous version beside it, and tinyproxy and squid where installed, all started here on free
# loopback ports and measured side by side in one run: keep-alive requests/s, single-connection latency,
# CONNECT bulk throughput, idle CPU and resident memory per idle CONNECT tunnel, printed as one table with
# ratios against the direct connection, the previous version and the other proxies.
#
# Usage: bash bench/proxy/run.sh [options] [build-dir]      (build-dir defaults to build/release)
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: bench/proxy/run.sh [options] [build-dir]

  build-dir              build tree holding tests/zandrel_proxy_driver (default: build/release; it is
                         configured with the release preset and the driver built when needed)
  --idle SECONDS         idle CPU window (default 30)
  --duration SECONDS     length of each keep-alive requests/s run (default 10)
  --latency-duration S   length of each single-connection latency run (default 5)
  --bulk-mib MIB         size of the CONNECT bulk download (default 1024)
  --connections N        wrk connections for requests/s (default 64)
  --threads N            wrk threads for requests/s (default 2)
  --nginx-workers N|auto nginx worker_processes (default 1)
  --repeat N             runs per measurement, best one kept (default 1)
  --tunnels N            idle CONNECT tunnels held for the memory row (default 1000)
  --quick                short run: --idle 5 --duration 3 --latency-duration 2 --bulk-mib 256
  --no-build             use the driver as it is, do not run the build
  --driver PATH          use this driver program instead of <build-dir>/tests/zandrel_proxy_driver
                         (implies --no-build)
  --baseline PATH        also start and measure this driver program (a build of the previous version,
                         used as it is) exactly like the zandrel one, as the column zandrel-before, with
                         zandrel's ratio against it
  --keep                 keep the temporary directory (configurations and logs)
  -h, --help             this text
EOF
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir="$repo/build/release"
idle_s=30
duration_s=10
latency_s=5
bulk_mib=1024
conns=64
threads=2
nginx_workers=1
repeat=1
tunnels=1000
do_build=1
keep=0
driver=""
baseline=""

while (($#)); do
    case "$1" in
        --idle) idle_s=${2:?"$1 needs a value"}; shift 2 ;;
        --duration) duration_s=${2:?"$1 needs a value"}; shift 2 ;;
        --latency-duration) latency_s=${2:?"$1 needs a value"}; shift 2 ;;
        --bulk-mib) bulk_mib=${2:?"$1 needs a value"}; shift 2 ;;
        --connections) conns=${2:?"$1 needs a value"}; shift 2 ;;
        --threads) threads=${2:?"$1 needs a value"}; shift 2 ;;
        --nginx-workers) nginx_workers=${2:?"$1 needs a value"}; shift 2 ;;
        --repeat) repeat=${2:?"$1 needs a value"}; shift 2 ;;
        --tunnels) tunnels=${2:?"$1 needs a value"}; shift 2 ;;
        --quick) idle_s=5; duration_s=3; latency_s=2; bulk_mib=256; shift ;;
        --no-build) do_build=0; shift ;;
        --driver) driver=${2:?"$1 needs a value"}; do_build=0; shift 2 ;;
        --baseline) baseline=${2:?"$1 needs a value"}; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
        *) build_dir=$1; shift ;;
    esac
done
for v in idle_s duration_s latency_s bulk_mib conns threads repeat tunnels; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "${v%_s}: a positive whole number is needed" >&2; exit 2; }
done
[[ $nginx_workers =~ ^([1-9][0-9]*|auto)$ ]] || { echo "--nginx-workers: a number or auto" >&2; exit 2; }
[[ $build_dir = /* ]] || build_dir="$PWD/$build_dir"

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"

for tool in nginx wrk curl ss awk; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/setup.sh installs it)"
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || die "python3 is needed to pick free ports"
NGINX=$(command -v nginx)
TINYPROXY=$(command -v tinyproxy || true)
SQUID=$(command -v squid || true)
[ -n "$SQUID" ] || { [ -x /usr/sbin/squid ] && SQUID=/usr/sbin/squid; } || true

# ---------------------------------------------------------------------------------------------------
# Build the driver.

build_driver zandrel_proxy_driver
if [ -n "$baseline" ]; then
    [[ $baseline = /* ]] || baseline="$PWD/$baseline"
    [ -x "$baseline" ] || die "no baseline driver at $baseline"
fi

# ---------------------------------------------------------------------------------------------------
# Processes and clean-up.

work=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-bench.XXXXXX")
chmod 0711 "$work"   # squid's dropped-privilege user must reach its own folder below
install_cleanup

rss_kib() {   # resident set of the process in KiB, counted from its page tables
    awk '/^Rss:/ { print $2; exit }' "/proc/$1/smaps_rollup" 2>/dev/null || echo -1
}

cpu_ticks() {   # utime + stime of the whole process (all its threads)
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo -1; return; }
    awk '{print $12 + $13}' <<<"${stat##*) }"
}

# ---------------------------------------------------------------------------------------------------
# nginx: the origin, with a 1 KiB file and a sparse bulk file (served from the page cache, no disk).

nginx_dir="$work/nginx"
mkdir -p "$nginx_dir/www" "$nginx_dir/tmp"
head -c 1024 /dev/urandom >"$nginx_dir/www/1k.bin"
truncate -s "$((bulk_mib * 1024 * 1024))" "$nginx_dir/www/bulk.bin"
cat "$nginx_dir/www/bulk.bin" >/dev/null   # into the page cache, so that no run pays for the first read

# ---------------------------------------------------------------------------------------------------
# The proxies. Each start sets <name>_port and <name>_pid, or leaves the port empty when unavailable; a
# zandrel driver sets port_of and pid_of of its target instead.

start_zandrel() {   # <target> <driver program>
    local t=$1 program=$2 dir="$work/$1" i line pid port
    mkdir -p "$dir/state" "$dir/config"
    # Its debug log, configuration and lock stay in its own temporary folder, apart from any other driver's.
    (cd "$dir" && exec env XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" \
        "$program" --mode single --local 127.0.0.1:0 >"$dir/stdout" 2>"$dir/stderr") &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 200; i++)); do
        line=$(grep -m1 '^listening ' "$dir/stdout" 2>/dev/null || true)
        if [ -n "$line" ]; then
            port=${line##*:}
            [[ $port =~ ^[0-9]+$ ]] || die "unexpected driver line: $line"
            port_of[$t]=$port; pid_of[$t]=$pid
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$dir/stderr" >&2 || true
    die "the proxy driver $program did not report its listening port"
}

start_tinyproxy() {
    local dir="$work/tinyproxy" attempt
    tinyproxy_port=""
    [ -n "$TINYPROXY" ] || return 0
    mkdir -p "$dir"
    for ((attempt = 0; attempt < 5; attempt++)); do
        local port
        port=$(free_port)
        # No ConnectPort line: CONNECT is allowed to any port, as the bulk run needs.
        cat >"$dir/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 600
MaxClients $((tunnels + 64 > 1024 ? tunnels + 64 : 1024))
LogFile "$dir/tinyproxy.log"
LogLevel Critical
PidFile "$dir/tinyproxy.pid"
Allow 127.0.0.1
EOF
        "$TINYPROXY" -d -c "$dir/tinyproxy.conf" >"$dir/stdout" 2>"$dir/stderr" &
        tinyproxy_pid=$!
        pids+=("$tinyproxy_pid")
        if wait_listening "$tinyproxy_pid" "$port"; then
            tinyproxy_port=$port
            return 0
        fi
        stop_pid "$tinyproxy_pid"
        grep -qi "already in use\|listening sockets" "$dir/stderr" "$dir/tinyproxy.log" 2>/dev/null || break
    done
    log "tinyproxy did not start; its column stays empty: $(tail -n 3 "$dir/stderr" 2>/dev/null)"
}

start_squid() {
    local dir="$work/squid" attempt
    squid_port=""
    [ -n "$SQUID" ] || return 0
    mkdir -p "$dir"
    # Run as root, squid drops to its packaged user, which must own its folder.
    [ "$(id -u)" -ne 0 ] || chown proxy: "$dir" 2>/dev/null || true
    for ((attempt = 0; attempt < 5; attempt++)); do
        local port
        port=$(free_port)
        {
            echo "http_port 127.0.0.1:$port"
            echo "visible_hostname zandrel-bench"
            [ "$(id -u)" -ne 0 ] || echo "cache_effective_user proxy"
            echo "pid_filename $dir/squid.pid"
            echo "cache_log $dir/cache.log"
            echo "access_log none"
            echo "cache_store_log none"
            echo "coredump_dir $dir"
            echo "netdb_filename none"
            echo "pinger_enable off"
            echo "logfile_rotate 0"
            echo "shutdown_lifetime 1 seconds"
            echo "max_filedescriptors $((2 * tunnels + 256 > 4096 ? 2 * tunnels + 256 : 4096))"
            echo "cache deny all"
            echo "cache_mem 8 MB"
            echo "http_access allow localhost"
            echo "http_access deny all"
        } >"$dir/squid.conf"
        [ "$(id -u)" -ne 0 ] || chown proxy: "$dir/squid.conf" 2>/dev/null || true
        "$SQUID" -N -f "$dir/squid.conf" >"$dir/stdout" 2>"$dir/stderr" &
        squid_pid=$!
        pids+=("$squid_pid")
        if wait_listening "$squid_pid" "$port"; then
            squid_port=$port
            return 0
        fi
        stop_pid "$squid_pid"
        grep -qi "already in use" "$dir/stderr" "$dir/cache.log" 2>/dev/null || break
    done
    log "squid did not start; its column stays empty: $(tail -n 3 "$dir/cache.log" "$dir/stderr" 2>/dev/null)"
}

# ---------------------------------------------------------------------------------------------------
# Measurements. Each returns its numbers on stdout; the raw output stays in the work folder.

# The previous version's driver next to the current one, so that the two are measured under the most alike
# conditions.
proxies=(zandrel)
[ -z "$baseline" ] || proxies+=(zandrel-before)
proxies+=(tinyproxy squid)
targets=(direct "${proxies[@]}")
declare -A port_of pid_of notes
add_note() { notes[$1]+="${notes[$1]:+; }$2"; }

alive() {   # the target can be measured: it started and is still running
    local t=$1
    [ "$t" = direct ] && return 0
    [ -n "${port_of[$t]:-}" ] || return 1
    if ! kill -0 "${pid_of[$t]}" 2>/dev/null; then
        local status=0
        wait "${pid_of[$t]}" 2>/dev/null || status=$?
        if ((status > 128)); then
            add_note "$t" "process ended during the run, killed by signal $((status - 128))"
        else
            add_note "$t" "process ended during the run, exit status $status"
        fi
        port_of[$t]=""
        return 1
    fi
}

# The wrk script of a target: through a proxy, an absolute-form request target and the origin's Host.
wrk_script() {
    local t=$1 f="$work/wrk-$1.lua"
    if [ "$t" = direct ]; then
        printf 'wrk.path = "/1k.bin"\nwrk.headers["Host"] = "127.0.0.1:%s"\n' "$nginx_port" >"$f"
    else
        printf 'wrk.path = "http://127.0.0.1:%s/1k.bin"\nwrk.headers["Host"] = "127.0.0.1:%s"\n' \
            "$nginx_port" "$nginx_port" >"$f"
    fi
    echo "$f"
}

wrk_url() {
    local t=$1
    [ "$t" = direct ] && echo "http://127.0.0.1:$nginx_port/" || echo "http://127.0.0.1:${port_of[$t]}/"
}

# Prints "<requests/s> <errors> <closes>": errors are failed connects and writes, time-outs and non-2xx/3xx
# answers; closes are wrk's read errors, which a server that closes after each answer causes.
wrk_parse_rate() {
    awk '
        /^Requests\/sec:/ { rps = $2 }
        /Socket errors:/ { gsub(",", ""); err += $4 + $8 + $10; closes += $6 }
        /Non-2xx or 3xx responses:/ { err += $NF }
        END { if (rps == "") rps = 0; printf "%.0f %d %d\n", rps, err, closes }' "$1"
}

to_us() {   # a wrk duration such as 52.00us, 1.20ms or 2.00s, in microseconds
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) m = 1; else if (v ~ /ms$/) m = 1000; else if (v ~ /m$/) m = 60e6; else m = 1e6
        printf "%.1f\n", n * m }'
}

# Prints "<p50 us> <p99 us> <errors> <closes>".
wrk_parse_latency() {
    local p50 p99 err
    p50=$(awk '$1 == "50%" { print $2; exit }' "$1")
    p99=$(awk '$1 == "99%" { print $2; exit }' "$1")
    err=$(wrk_parse_rate "$1" | awk '{print $2, $3}')
    if [ -z "$p50" ] || [ -z "$p99" ]; then echo "- - $err"; return; fi
    echo "$(to_us "$p50") $(to_us "$p99") $err"
}

declare -A rps rps_err lat50 lat99 lat_err bulk idle tunnel_kib

measure_rps() {
    local t=$1 run out script best=0 best_err=0 best_closes=0 r e c
    script=$(wrk_script "$t")
    out="$work/wrk-rps-$t"
    run_fg wrk -t1 -c"$conns" -d1s -s "$script" "$(wrk_url "$t")" >"$out.warm" 2>&1 || true
    for ((run = 1; run <= repeat; run++)); do
        alive "$t" || return 0
        run_fg wrk -t"$threads" -c"$conns" -d"${duration_s}s" -s "$script" "$(wrk_url "$t")" >"$out.$run" 2>&1 ||
            true
        read -r r e c < <(wrk_parse_rate "$out.$run")
        if ((r > best)); then best=$r; best_err=$e; best_closes=$c; fi
    done
    alive "$t" || return 0
    rps[$t]=$best
    rps_err[$t]=$best_err
    ((best_err == 0)) || add_note "$t" "requests/s run: $best_err errors (failed connects/writes, time-outs, non-2xx)"
    ((best_closes == 0)) || add_note "$t" "requests/s run: $best_closes connections closed by the server side (no keep-alive)"
}

measure_latency() {
    local t=$1 run out script p50 p99 e c best50="" best99="" best_err=0 best_closes=0
    script=$(wrk_script "$t")
    out="$work/wrk-lat-$t"
    run_fg wrk -t1 -c1 -d1s -s "$script" "$(wrk_url "$t")" >"$out.warm" 2>&1 || true
    for ((run = 1; run <= repeat; run++)); do
        alive "$t" || return 0
        run_fg wrk -t1 -c1 -d"${latency_s}s" --latency -s "$script" "$(wrk_url "$t")" >"$out.$run" 2>&1 || true
        read -r p50 p99 e c < <(wrk_parse_latency "$out.$run")
        [ "$p50" != - ] || continue
        if [ -z "$best50" ] || awk -v a="$p50" -v b="$best50" 'BEGIN { exit !(a < b) }'; then
            best50=$p50; best99=$p99; best_err=$e; best_closes=$c
        fi
    done
    alive "$t" || return 0
    [ -n "$best50" ] || { add_note "$t" "latency run gave no percentiles"; return 0; }
    lat50[$t]=$best50
    lat99[$t]=$best99
    lat_err[$t]=$best_err
    ((best_err == 0)) || add_note "$t" "latency run: $best_err errors"
    ((best_closes == 0)) || add_note "$t" "latency run: $best_closes connections closed by the server side"
}

measure_bulk() {
    local t=$1 run out speed size code rc best=0 want=$((bulk_mib * 1024 * 1024)) limit
    local -a proxy=()
    [ "$t" = direct ] || proxy=(-p -x "http://127.0.0.1:${port_of[$t]}")
    # Generous: even 20 MiB/s finishes in time, a stalled tunnel does not hold the run for long.
    limit=$((bulk_mib / 20 + 20))
    out="$work/curl-bulk-$t"
    for ((run = 1; run <= repeat; run++)); do
        alive "$t" || return 0
        rc=0
        run_fg curl -s -o /dev/null --max-time "$limit" -w '%{speed_download} %{size_download} %{http_code}\n' \
            "${proxy[@]}" "http://127.0.0.1:$nginx_port/bulk.bin" >"$out.$run" 2>&1 || rc=$?
        read -r speed size code <"$out.$run" || true
        if ((rc != 0)) || [ "$size" != "$want" ] || [ "$code" != 200 ]; then
            add_note "$t" "bulk run $run: curl exit $rc, HTTP $code, $size of $want bytes"
            continue
        fi
        speed=${speed%.*}
        ((speed > best)) && best=$speed
    done
    alive "$t" || return 0
    if ((best > 0)); then
        bulk[$t]=$(awk -v b="$best" 'BEGIN { printf "%.0f", b / 1048576 }')
    else
        bulk[$t]=FAIL
    fi
}

tell() {   # one line to a helper process; one that has ended already is no fault here
    (trap '' PIPE; echo "$2" >&"$1") 2>/dev/null || true
}

# Resident memory per idle tunnel: the proxy's RSS before and after hold_tunnels.py opens $tunnels CONNECT
# tunnels through it to its own loopback target and holds them without a byte, divided by the tunnels
# still open on both ends when the RSS is read.
measure_tunnels() {
    local t=$1 hold_pid to from line opened accepted failed before=0 after=0 open=0
    local dir="$work/tunnels-$t"
    mkdir -p "$dir"
    mkfifo "$dir/in" "$dir/out"
    sleep 1   # connections of the previous run are gone
    before=$(rss_kib "${pid_of[$t]}")
    "$PY" "$repo/bench/proxy/hold_tunnels.py" "${port_of[$t]}" "$tunnels" <"$dir/in" >"$dir/out" 2>"$dir/stderr" &
    hold_pid=$!
    pids+=("$hold_pid")
    exec {to}>"$dir/in" {from}<"$dir/out"
    if read -r -t 300 -u "$from" line opened accepted failed && [ "$line" = open ]; then
        ((failed == 0 && accepted == opened)) ||
            add_note "$t" "tunnels: $opened opened, $accepted reached the target, $failed refused or failed"
        sleep 2   # the proxy settles
        tell "$to" check
        read -r -t 30 -u "$from" line open || open=0
        after=$(rss_kib "${pid_of[$t]}")
        ((open == tunnels)) || add_note "$t" "tunnels: $open of $tunnels still open when measured"
    else
        add_note "$t" "tunnels: the holder gave no answer: $(tail -n 2 "$dir/stderr" 2>/dev/null)"
    fi
    tell "$to" close
    exec {to}>&- {from}<&-
    stop_pid "$hold_pid"
    alive "$t" || return 0
    ((open > 0 && before > 0 && after > 0)) || return 0
    tunnel_kib[$t]=$(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN { printf "%.1f", (a - b) / n }')
}

# ---------------------------------------------------------------------------------------------------
# Run.

log "starting nginx, the proxy driver${baseline:+, the baseline driver}, tinyproxy and squid in $work ..."
start_nginx
start_zandrel zandrel "$driver"
[ -z "$baseline" ] || start_zandrel zandrel-before "$baseline"
start_tinyproxy
start_squid
port_of[tinyproxy]=$tinyproxy_port; pid_of[tinyproxy]=${tinyproxy_pid:-}
port_of[squid]=$squid_port; pid_of[squid]=${squid_pid:-}
[ -n "$TINYPROXY" ] || add_note tinyproxy "not installed"
[ -n "$SQUID" ] || add_note squid "not installed"

# A first check of each path, so that a broken proxy is named before the timed runs.
for t in "${targets[@]}"; do
    alive "$t" || continue
    [ "$t" = direct ] && continue
    got=$(curl -s --max-time 10 -x "http://127.0.0.1:${port_of[$t]}" -o /dev/null -w '%{http_code} %{size_download}' \
        "http://127.0.0.1:$nginx_port/1k.bin" 2>/dev/null || true)
    [ "$got" = "200 1024" ] || add_note "$t" "check GET through it gave '${got:-nothing}'"
done

log "keep-alive requests/s (${duration_s} s each, $conns connections, $threads wrk threads) ..."
for t in "${targets[@]}"; do alive "$t" && measure_rps "$t"; done
log "single-connection latency (${latency_s} s each) ..."
for t in "${targets[@]}"; do alive "$t" && measure_latency "$t"; done
log "CONNECT bulk download of $bulk_mib MiB ..."
for t in "${targets[@]}"; do alive "$t" && measure_bulk "$t"; done

log "idle CPU over $idle_s s ..."
sleep 2   # let closed connections settle
declare -A before
for t in "${proxies[@]}"; do alive "$t" && before[$t]=$(cpu_ticks "${pid_of[$t]}"); done
run_fg sleep "$idle_s"
hz=$(getconf CLK_TCK)
for t in "${proxies[@]}"; do
    if [ -z "${before[$t]:-}" ] || ! alive "$t"; then continue; fi
    after=$(cpu_ticks "${pid_of[$t]}")
    idle[$t]=$(awk -v a="$after" -v b="${before[$t]}" -v hz="$hz" -v s="$idle_s" \
        'BEGIN { printf "%.2f", (a - b) / hz / s * 100 }')
done

log "resident memory per idle tunnel, $tunnels tunnels ..."
for t in "${proxies[@]}"; do alive "$t" && measure_tunnels "$t"; done

# ---------------------------------------------------------------------------------------------------
# The table.

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
cell() { local v=${1:-}; echo "${v:--}"; }

# Prefixes a ratios cell with zandrel's ratio against the baseline driver, when both have a number.
before_ratio() {   # <ratios cell> <zandrel value> <zandrel-before value>
    local cell=$1 r
    if [ -n "$baseline" ] && [[ ${2:-} =~ ^[0-9.]+$ ]] && [[ ${3:-} =~ ^[0-9.]+$ ]]; then
        r=$(ratio "$2" "$3")
        [ "$r" = - ] || { [ "$cell" != - ] || cell=""; cell="${r}x before${cell:+, $cell}"; }
    fi
    echo "$cell"
}

# Commit of the git work tree a program lies in, "+changes" when tracked files differ from it now (which
# need not be what was built); "?" outside a work tree.
commit_of() {
    local dir rev
    dir=$(dirname "$1")
    rev=$(git -C "$dir" rev-parse --short HEAD 2>/dev/null) || { echo "?"; return; }
    # No optional locks: the work tree may be someone else's, busy with its own git commands.
    [ -z "$(git -C "$dir" --no-optional-locks status --porcelain --untracked-files=no 2>/dev/null)" ] ||
        rev+="+changes"
    echo "$rev"
}

# Columns what, direct, zandrel, zandrel-before, tinyproxy, squid, ratio(s), target, met; the
# zandrel-before column only with --baseline.
row() {
    if [ -n "$baseline" ]; then
        printf '%-36s %9s %9s %14s %9s %9s  %-52s %-26s %s\n' "$@"
    else
        printf '%-36s %9s %9s %9s %9s  %-40s %-26s %s\n' "$1" "$2" "$3" "${@:5}"
    fi
}
driver_from="build type ${build_type:-?}"
if [ -n "$baseline" ]; then
    driver_from+=", commit $(commit_of "$driver")"
    # The build tree of a driver at <build-dir>/tests/<program>.
    baseline_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "${baseline%/*}/../CMakeCache.txt" 2>/dev/null ||
        true)
fi
printf '\n'
printf 'zandrel proxy benchmark, %s\n' "$(date '+%Y-%m-%d %H:%M:%S')"
printf 'driver %s (%s); nginx %s, worker_processes %s; wrk %s threads; %s CPUs, load %s\n' \
    "$driver" "$driver_from" "$("$NGINX" -v 2>&1 | sed 's/.*\///')" "$nginx_workers" "$threads" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$baseline" ] || printf 'zandrel-before: driver %s (build type %s, commit %s)\n' \
    "$baseline" "${baseline_type:-?}" "$(commit_of "$baseline")"
printf '\n'
row "what" "direct" "zandrel" "zandrel-before" "tinyproxy" "squid" "ratio(s)" "target" "met"
row "----" "------" "-------" "--------------" "---------" "-----" "--------" "------" "---"

# Keep-alive requests/s.
r_d=${rps[direct]:-}; r_z=${rps[zandrel]:-}; r_s=${rps[squid]:-}
ratios="-"; met="no"
if [ -n "$r_z" ] && [ -n "$r_d" ]; then
    ratios="$(ratio "$r_z" "$r_d")x direct"
    ok=1
    ge "$(ratio "$r_z" "$r_d")" 0.6 || ok=0
    if [ -n "$r_s" ]; then
        ratios+=", $(ratio "$r_z" "$r_s")x squid"
        ge "$(ratio "$r_z" "$r_s")" 3 || ok=0
    fi
    [ -n "${rps[tinyproxy]:-}" ] && ratios+=", $(ratio "$r_z" "${rps[tinyproxy]}")x tiny"
    ((${rps_err[zandrel]:-0} == 0)) || ok=0
    ((ok)) && met=yes
    [ -n "$r_s" ] || met+=" (no squid)"
fi
ratios=$(before_ratio "$ratios" "$r_z" "${rps[zandrel-before]:-}")
row "req/s, 1 KiB GET, $conns conns" "$(cell "$r_d")" "$(cell "$r_z")" "$(cell "${rps[zandrel-before]:-}")" \
    "$(cell "${rps[tinyproxy]:-}")" "$(cell "$r_s")" "$ratios" ">=0.6x direct, >=3x squid" "$met"

# Single-connection latency.
l_d=${lat50[direct]:-}; l_z=${lat50[zandrel]:-}
added="-"; met="no"
if [ -n "$l_d" ] && [ -n "$l_z" ]; then
    added=$(awk -v a="$l_z" -v b="$l_d" 'BEGIN { printf "%+.1f", a - b }')
    awk -v a="$added" 'BEGIN { exit !(a <= 60) }' && ((${lat_err[zandrel]:-0} == 0)) && met=yes
    if [ -n "${lat50[squid]:-}" ] && ge "$l_z" "${lat50[squid]}"; then met=no; fi
    added="$added us over direct"
fi
added=$(before_ratio "$added" "$l_z" "${lat50[zandrel-before]:-}")
row "latency p50, 1 conn (us)" "$(cell "$l_d")" "$(cell "$l_z")" "$(cell "${lat50[zandrel-before]:-}")" \
    "$(cell "${lat50[tinyproxy]:-}")" "$(cell "${lat50[squid]:-}")" "$added" "<=+60 us, below squid" "$met"
l99_d=${lat99[direct]:-}; l99_z=${lat99[zandrel]:-}
added="-"
if [ -n "$l99_d" ] && [ -n "$l99_z" ]; then
    added="$(awk -v a="$l99_z" -v b="$l99_d" 'BEGIN { printf "%+.1f", a - b }') us over direct"
fi
added=$(before_ratio "$added" "$l99_z" "${lat99[zandrel-before]:-}")
row "latency p99, 1 conn (us)" "$(cell "$l99_d")" "$(cell "$l99_z")" "$(cell "${lat99[zandrel-before]:-}")" \
    "$(cell "${lat99[tinyproxy]:-}")" "$(cell "${lat99[squid]:-}")" "$added" "-" "-"

# CONNECT bulk throughput.
num() { [[ ${1:-} =~ ^[0-9]+$ ]]; }
b_d=${bulk[direct]:-}; b_z=${bulk[zandrel]:-}
ratios="-"; met="no"
if num "$b_d" && num "$b_z"; then
    ratios="$(ratio "$b_z" "$b_d")x direct"
    ge "$(ratio "$b_z" "$b_d")" 0.9 && met=yes
    if num "${bulk[squid]:-}"; then
        ratios+=", $(ratio "$b_z" "${bulk[squid]}")x squid"
        ge "$b_z" "${bulk[squid]}" || met=no
    fi
fi
ratios=$(before_ratio "$ratios" "$b_z" "${bulk[zandrel-before]:-}")
row "CONNECT bulk $bulk_mib MiB (MiB/s)" "$(cell "$b_d")" "$(cell "$b_z")" \
    "$(cell "${bulk[zandrel-before]:-}")" "$(cell "${bulk[tinyproxy]:-}")" "$(cell "${bulk[squid]:-}")" "$ratios" \
    ">=0.9x direct, >=squid" "$met"

# Idle CPU.
met="no"
[ -n "${idle[zandrel]:-}" ] && awk -v a="${idle[zandrel]}" 'BEGIN { exit !(a <= 1) }' && met=yes
row "idle CPU over $idle_s s (% of a core)" "-" "$(cell "${idle[zandrel]:-}")" \
    "$(cell "${idle[zandrel-before]:-}")" "$(cell "${idle[tinyproxy]:-}")" "$(cell "${idle[squid]:-}")" \
    "$(before_ratio - "${idle[zandrel]:-}" "${idle[zandrel-before]:-}")" "<= 1 %" "$met"

# Resident memory per idle tunnel.
m_z=${tunnel_kib[zandrel]:-}
ratios="-"; met="no"
if [ -n "$m_z" ]; then
    ratios=""
    [ -n "${tunnel_kib[squid]:-}" ] && ratios="$(ratio "$m_z" "${tunnel_kib[squid]}")x squid"
    [ -n "${tunnel_kib[tinyproxy]:-}" ] &&
        ratios+="${ratios:+, }$(ratio "$m_z" "${tunnel_kib[tinyproxy]}")x tiny"
    ratios=${ratios:--}
    awk -v a="$m_z" 'BEGIN { exit !(a <= 21) }' && met=yes
fi
ratios=$(before_ratio "$ratios" "$m_z" "${tunnel_kib[zandrel-before]:-}")
row "RSS per idle tunnel, $tunnels (KiB)" "-" "$(cell "$m_z")" "$(cell "${tunnel_kib[zandrel-before]:-}")" \
    "$(cell "${tunnel_kib[tinyproxy]:-}")" "$(cell "${tunnel_kib[squid]:-}")" "$ratios" "<= 21 KiB" "$met"

printf '\n'
for t in "${targets[@]}"; do
    [ -n "${notes[$t]:-}" ] && printf 'note (%s): %s\n' "$t" "${notes[$t]}"
done
for t in zandrel zandrel-before; do
    if [ -z "${notes[$t]:-}" ] || [ ! -s "$work/$t/stderr" ]; then continue; fi
    # The current driver's heading as it always was; the baseline's says whose it is.
    if [ "$t" = zandrel ]; then label=""; else label="$t "; fi
    printf '%sdriver stderr (last lines):\n' "$label"
    tail -n 20 "$work/$t/stderr" 2>/dev/null | sed 's/^/  /'
done
exit 0
