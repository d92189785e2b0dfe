# Serves a folder over HTTP on 127.0.0.1 for our scripts: nginx from a generated configuration,
# run as a child of the calling script (no system service; as root or not), or Python's
# http.server where nginx is missing. Sourced; it defines:
#
#   free_port                            prints a TCP port that is free on 127.0.0.1
#   port_answers PORT                    whether something accepts connections there
#   serve_static FOLDER PORT RUN [LOG]   serves FOLDER on PORT in the background, keeping its
#                                        files in the folder RUN and logging requests to LOG
#                                        (one line each: method, path, status, bytes); sets
#                                        server_pid; fails when nothing answers within 10 s
#   serving_here RUN PORT                whether a server that serve_static started with the
#                                        folder RUN still runs and answers on PORT

# nginx lives in /usr/sbin, which the PATH of ordinary users often lacks.
PATH="$PATH:/usr/sbin:/sbin"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

write_nginx_config() {
    local folder=$1 port=$2 run=$3 log=$4 access="access_log off;"
    [ -n "$log" ] && access="access_log $log brief;"
    cat >"$run/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $run/nginx.pid;
error_log $run/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 64; }
http {
    log_format brief '\$request_method \$request_uri \$status \$body_bytes_sent';
    $access
    sendfile on;
    tcp_nopush on;
    types { application/json json; text/plain txt; image/png png; }
    default_type application/octet-stream;
    client_body_temp_path $run/body;
    proxy_temp_path $run/proxy;
    fastcgi_temp_path $run/fastcgi;
    uwsgi_temp_path $run/uwsgi;
    scgi_temp_path $run/scgi;
    server { listen 127.0.0.1:$port; root $folder; }
}
CONF
}

serve_static() {
    local folder=$1 port=$2 run=$3 log=${4:-}
    mkdir -p "$run"
    if command -v nginx >/dev/null; then
        write_nginx_config "$folder" "$port" "$run" "$log"
        nginx -e "$run/error.log" -p "$run" -c "$run/nginx.conf" >/dev/null 2>&1 &
    else
        python3 -m http.server --bind 127.0.0.1 --directory "$folder" "$port" >/dev/null 2>&1 &
    fi
    server_pid=$!
    echo "$server_pid" >"$run/server.pid"
    for _ in $(seq 100); do
        port_answers "$port" && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "cannot serve $folder on 127.0.0.1:$port (nginx log: $run/error.log)" >&2
    return 1
}

serving_here() {
    local run=$1 port=$2
    [ -f "$run/server.pid" ] && kill -0 "$(cat "$run/server.pid")" 2>/dev/null && port_answers "$port"
}
