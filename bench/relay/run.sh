#!/usr/bin/env bash
# Relay benchmark: one TCP stream on loopback (source -> relay -> sink) moved by each relay strategy for
# opaque tunnels (one buffer, two buffers, splice through a pipe, one buffer with a thread crossing per
# block) and directly, side by side in one run, then again with a sink that pauses; prints one table
# with throughput, the relay's CPU per GiB and the memory each strategy holds per pair.
#
# Usage: bash bench/relay/run.sh [options] [build-dir]      (build-dir defaults to build/release)
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: bench/relay/run.sh [options] [build-dir]

  build-dir        build tree holding bench/relay/relay_bench (default: build/release; it is configured
                   with the release preset and the program built when needed)
  --mib N          bytes streamed per run, in MiB (default 1024)
  --repeat N       runs per strategy, best and median shown (default 3)
  --pause-mib N    bytes of the paused-sink run, in MiB; 0 skips it (default 256)
  --pause-ms MS    how long the paused sink stops reading (default 1000)
  --slow-ms MS     how long it then reads 4 KiB per millisecond (default 500)
  --pin            keep sink, relay, relay helper and source each on its own CPU
  --only TEXT      only the strategies whose name contains TEXT (and the two references)
  --quick          short run: --mib 256 --repeat 2 --pause-mib 64 --pause-ms 300 --slow-ms 200
  --no-build       use the program as it is, do not run the build
  --driver PATH    use this program instead of <build-dir>/bench/relay/relay_bench (implies --no-build)
  -h, --help       this text

Cores 0 and 1 may be kept free with: taskset -c 2-7 bash bench/relay/run.sh
USAGE
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir="$repo/build/release"
do_build=1
driver=""
args=()

while (($#)); do
    case "$1" in
        --mib|--repeat|--pause-mib|--pause-ms|--slow-ms)
            [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "$1: a whole number is needed" >&2; exit 2; }
            args+=("$1" "$2"); shift 2 ;;
        --pin) args+=("$1"); shift ;;
        --only) args+=("$1" "${2:?"$1 needs a value"}"); shift 2 ;;
        --quick) args+=(--mib 256 --repeat 2 --pause-mib 64 --pause-ms 300 --slow-ms 200); shift ;;
        --no-build) do_build=0; shift ;;
        --driver) driver=${2:?"$1 needs a value"}; do_build=0; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
        *) build_dir=$1; shift ;;
    esac
done
[[ $build_dir = /* ]] || build_dir="$PWD/$build_dir"
[ -n "$driver" ] || driver="$build_dir/bench/relay/relay_bench"

# shellcheck source=bench/common.sh
. "$repo/bench/common.sh"

build_driver relay_bench
log "relay_bench ($build_type) ${args[*]}"
exec "$driver" "${args[@]}"
