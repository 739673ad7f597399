# nginx for a benchmark script, which sources this file: found, configured to serve on 127.0.0.1
# from a folder of the script's, started and stopped.
#   find_nginx                     sets `nginx_bin`; installs nginx-light when it is missing and
#                                  this runs as root, else fails
#   free_port                      prints a free TCP port of 127.0.0.1
#   write_nginx_conf DIR WORKERS LEVEL
#                                  writes DIR/nginx.conf: WORKERS worker processes, its pid file,
#                                  error log (at LEVEL) and temporary files in DIR, the user nobody
#                                  when root, no access log; what it reads from its standard
#                                  input goes into the http block (sendfile, the server blocks)
#   start_nginx DIR URL            starts nginx with DIR/nginx.conf, sets `nginx_pid`, and waits
#                                  until URL answers (at most 10 s; fails when it does not)
#   stop_nginx                     stops it and waits for it; nothing when it is not running
nginx_bin=""
nginx_pid=""
find_nginx() {
    if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "nginx is missing and installing it needs root" >&2
            return 1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null 2>&1 ||
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null
    fi
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
write_nginx_conf() {
    local dir=$1 workers=$2 level=$3 kind
    mkdir -p "$dir/logs" "$dir/tmp"
    {
        echo "worker_processes $workers; daemon off; pid $dir/nginx.pid; error_log $dir/logs/error.log $level;"
        [ "$(id -u)" -eq 0 ] && echo "user nobody nogroup;"
        echo "events { worker_connections 1024; }"
        echo "http { access_log off; default_type application/octet-stream;"
        for kind in client_body proxy fastcgi uwsgi scgi; do echo "  ${kind}_temp_path $dir/tmp/$kind;"; done
        cat
        echo "}"
    } > "$dir/nginx.conf"
}
start_nginx() {
    "$nginx_bin" -p "$1" -c "$1/nginx.conf" &
    nginx_pid=$!
    local _
    for _ in $(seq 1 200); do
        curl -s -o /dev/null -r 0-0 "$2" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nginx did not start (its log: $1/logs/error.log)" >&2
    return 1
}
stop_nginx() {
    [ -n "$nginx_pid" ] || return 0
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
}
