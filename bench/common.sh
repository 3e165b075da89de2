# Shared by the benchmarks: messages, building a driver program, the processes a run starts and their
# clean-up, free loopback ports, and nginx as the origin. Sourced by bench/*/run.sh, which set repo,
# build_dir, do_build, driver (may be empty), keep, work, PY, NGINX, nginx_dir and nginx_workers.
# shellcheck shell=bash

log() { printf '%s\n' "$*" >&2; }
die() { log "run.sh: $*"; exit 1; }

# Builds the driver target in build_dir (configured first when needed) unless do_build is 0; sets driver
# to <build_dir>/tests/<target> unless it was given, and build_type.
build_driver() {
    local target=$1 build_log="${TMPDIR:-/tmp}/zandrel-bench-build.$$.log"
    [ -n "$driver" ] || driver="$build_dir/tests/$target"
    if ((do_build)); then
        if [ ! -f "$build_dir/build.ninja" ]; then
            if [ "$build_dir" = "$repo/build/release" ]; then
                (cd "$repo" && cmake --preset release >/dev/null) || die "cannot configure the release preset"
            else
                cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null ||
                    die "cannot configure $build_dir"
            fi
        fi
        log "building $target in $build_dir ..."
        cmake --build "$build_dir" --target "$target" -j2 >"$build_log" 2>&1 || {
            tail -n 30 "$build_log" >&2
            rm -f "$build_log"
            die "building $target failed"
        }
        rm -f "$build_log"
    fi
    [[ $driver = /* ]] || driver="$PWD/$driver"
    [ -x "$driver" ] || die "no driver at $driver"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
}

pids=()
fg_pid=""

stop_pid() {
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317  # reached through the trap
cleanup() {
    local rc=$? pid
    trap - EXIT INT TERM
    [ -z "$fg_pid" ] || kill -TERM "$fg_pid" 2>/dev/null || true
    for pid in "${pids[@]}"; do stop_pid "$pid"; done
    if ((keep)); then
        log "logs and configurations kept in $work"
    else
        rm -rf "$work"
    fi
    exit "$rc"
}
# Stops every process of the run and removes (or keeps) the work folder when the script ends.
install_cleanup() {
    trap cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# Runs a client in the background and waits for it, so that a signal reaches the trap at once.
run_fg() {
    local rc=0
    "$@" &
    fg_pid=$!
    wait "$fg_pid" || rc=$?
    fg_pid=""
    return "$rc"
}

free_port() {
    "$PY" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Waits until the process listens on the port; fails when it exits first or after 20 s.
wait_listening() {
    local pid=$1 port=$2 i
    for ((i = 0; i < 200; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        [ -n "$(ss -ltnH "sport = :$port" 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}

# nginx serving nginx_dir/www on a free port (nginx_port, nginx_pid); retried when the port was taken.
start_nginx() {
    local attempt
    for ((attempt = 0; attempt < 5; attempt++)); do
        nginx_port=$(free_port)
        {
            echo "daemon off;"
            echo "master_process on;"
            echo "worker_processes $nginx_workers;"
            [ "$(id -u)" -ne 0 ] || echo "user root;"
            echo "pid $nginx_dir/nginx.pid;"
            echo "error_log $nginx_dir/error.log warn;"
            echo "events { worker_connections 8192; }"
            echo "http {"
            echo "  access_log off;"
            echo "  sendfile on;"
            echo "  tcp_nodelay on;"
            echo "  keepalive_timeout 75s;"
            echo "  keepalive_requests 1000000;"
            echo "  default_type application/octet-stream;"
            for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $nginx_dir/tmp/$t;"; done
            echo "  server {"
            echo "    listen 127.0.0.1:$nginx_port;"
            echo "    server_name localhost;"
            echo "    root $nginx_dir/www;"
            echo "  }"
            echo "}"
        } >"$nginx_dir/nginx.conf"
        "$NGINX" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" >"$nginx_dir/stdout" 2>"$nginx_dir/stderr" &
        nginx_pid=$!
        pids+=("$nginx_pid")
        wait_listening "$nginx_pid" "$nginx_port" && return 0
        stop_pid "$nginx_pid"
        grep -q "Address already in use" "$nginx_dir/error.log" "$nginx_dir/stderr" 2>/dev/null || break
    done
    cat "$nginx_dir/stderr" "$nginx_dir/error.log" >&2 2>/dev/null || true
    die "nginx did not start"
}

