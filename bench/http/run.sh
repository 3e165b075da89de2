#!/usr/bin/env bash
# Download benchmark: nginx as the origin, and in one run the same bulk file fetched over plain HTTP by
# zandrel_http_driver download (the download module on "nsid.mng.http") and by curl -o, each into a
# file; prints both throughputs, their ratio and the driver's peak resident memory.
#
# Usage: bash bench/http/run.sh [options] [build-dir]      (build-dir defaults to build/release)
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: bench/http/run.sh [options] [build-dir]

  build-dir        build tree holding tests/zandrel_http_driver (default: build/release; it is configured
                   with the release preset and the driver built when needed)
  --mib MIB        size of the download (default 1024)
  --repeat N       runs of each client, alternating, the best one kept (default 1)
  --no-build       use the driver as it is, do not run the build
  --driver PATH    use this driver program instead of <build-dir>/tests/zandrel_http_driver (implies --no-build)
  --keep           keep the temporary directory (configuration and logs)
  -h, --help       this text
USAGE
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir="$repo/build/release"
mib=1024
repeat=1
do_build=1
keep=0
driver=""
while (($#)); do
    case "$1" in
        --mib) mib=${2:?"$1 needs a value"}; shift 2 ;;
        --repeat) repeat=${2:?"$1 needs a value"}; shift 2 ;;
        --no-build) do_build=0; shift ;;
        --driver) driver=${2:?"$1 needs a value"}; do_build=0; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
        *) build_dir=$1; shift ;;
    esac
done
for v in mib repeat; do
    [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "--$v: a positive whole number is needed" >&2; exit 2; }
done
[[ $build_dir = /* ]] || build_dir="$PWD/$build_dir"

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"
for tool in nginx curl ss awk /usr/bin/time; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed (scripts/setup.sh installs it)"
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || die "python3 is needed to pick a free port"
NGINX=$(command -v nginx)

build_driver zandrel_http_driver

work=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-http-bench.XXXXXX")
install_cleanup

# nginx with one worker and a sparse bulk file, read once so that every run is served from the page cache.
nginx_dir="$work/nginx"
nginx_workers=1
mkdir -p "$nginx_dir/www" "$nginx_dir/tmp"
truncate -s "$((mib * 1024 * 1024))" "$nginx_dir/www/bulk.bin"
cat "$nginx_dir/www/bulk.bin" >/dev/null
start_nginx
url="http://127.0.0.1:$nginx_port/bulk.bin"
bytes=$((mib * 1024 * 1024))

# ---------------------------------------------------------------------------------------------------
# One download each; sets secs (wall time) and, for the driver, rss_kib (peak resident set).

now() { date +%s.%N; }
secs_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

run_driver() {
    local dir="$work/driver" t0
    rm -rf "$dir"
    mkdir -p "$dir/downloads" "$dir/state" "$dir/config"
    # The TLS material is made once, before the clock runs.
    [ -d "$dir/../tls-config" ] && cp -a "$dir/../tls-config/." "$dir/config/"
    t0=$(now)
    (cd "$dir" && XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/config" \
        /usr/bin/time -f '%M' -o "$dir/rss" "$driver" download "$url" >"$dir/stdout" 2>"$dir/stderr") ||
        { cat "$dir/stderr" >&2; die "the driver's download failed"; }
    secs=$(secs_since "$t0")
    [ "$(stat -c %s "$dir/downloads/bulk.bin")" -eq "$bytes" ] || die "the driver's file has the wrong size"
    rss_kib=$(tail -n 1 "$dir/rss")
    [ -d "$work/tls-config" ] || cp -a "$dir/config" "$work/tls-config"
}

run_curl() {
    local dir="$work/curl" t0
    rm -rf "$dir"
    mkdir -p "$dir"
    t0=$(now)
    curl -sS -q --noproxy '*' -o "$dir/bulk.bin" "$url" || die "curl's download failed"
    secs=$(secs_since "$t0")
    [ "$(stat -c %s "$dir/bulk.bin")" -eq "$bytes" ] || die "curl's file has the wrong size"
}

mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }

# A warm-up run makes the driver's TLS material, which later starts only load.
log "warming up ..."
run_driver
best_driver=0
best_curl=0
peak_rss=0
for ((r = 1; r <= repeat; r++)); do
    log "run $r of $repeat: $mib MiB through the driver and through curl ..."
    run_driver
    d=$(mibps "$secs")
    ((d > best_driver)) && best_driver=$d
    ((rss_kib > peak_rss)) && peak_rss=$rss_kib
    rm -rf "$work/driver/downloads"
    run_curl
    c=$(mibps "$secs")
    ((c > best_curl)) && best_curl=$c
    rm -rf "$work/curl"
done

ratio=$(awk -v a="$best_driver" -v b="$best_curl" 'BEGIN { printf "%.2f", a / b }')
rss_mib=$(awk -v k="$peak_rss" 'BEGIN { printf "%.1f", k / 1024 }')
met_ratio=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8) ? "yes" : "no" }')
met_rss=$(awk -v m="$rss_mib" 'BEGIN { print (m <= 64) ? "yes" : "no" }')

echo "HTTP download of $mib MiB from nginx on loopback (build: ${build_type:-unknown}; best of $repeat)"
printf '%-34s %12s %10s %6s\n' "measure" "value" "target" "met"
printf '%-34s %12s %10s %6s\n' "zandrel_http_driver download" "$best_driver MiB/s" "" ""
printf '%-34s %12s %10s %6s\n' "curl -o" "$best_curl MiB/s" "" ""
printf '%-34s %12s %10s %6s\n' "ratio driver / curl" "$ratio" ">= 0.80" "$met_ratio"
printf '%-34s %12s %10s %6s\n' "driver peak RSS" "$rss_mib MiB" "<= 64" "$met_rss"
