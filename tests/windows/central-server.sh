# shellcheck shell=bash
# A PostgreSQL 15 server of a test's own on Linux, for the Windows programs under Wine to
# copy to (sourced by central-e2e.sh and bench/windows-central-bench.sh). The caller sets
#   pgbin  Debian's server folder (/usr/lib/postgresql/15/bin)
#   pg     an empty folder outside the build tree (the server's user may not reach that)
#   work   a folder for the clients' files
# and defines fail. pg_make makes the server in $pg/data: TCP on 127.0.0.1 ($port, a free
# one) with TLS only, a certificate made here for 127.0.0.1 (also the clients' root
# certificate: $work/root.crt; $work/wrong-root.crt is another one), scram-sha-256 for
# every role over TCP, and the superuser pendra_admin without a password on the Unix
# socket in $pg. pg_start starts it (its pid in pg_pid) and waits until it takes
# connections; pg_stop stops it by that pid. sql runs a statement as the superuser.
data="$pg/data"
pg_pid=""
as_server=()

pg_make() {
    # The server refuses to run as root: then it runs as nobody.
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody "$pg"
        as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    "${as_server[@]}" "$pgbin/initdb" -D "$data" -U pendra_admin --auth-local=trust -E UTF8 --no-locale --no-sync \
        >"$pg/initdb.log" 2>&1 || { cat "$pg/initdb.log" >&2; fail "initdb failed"; }
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$data/server.key" \
        -out "$data/server.crt" -days 2 -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        >"$pg/openssl.log" 2>&1 || fail "no server certificate"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pg/other.key" \
        -out "$work/wrong-root.crt" -days 2 -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1" \
        >>"$pg/openssl.log" 2>&1 || fail "no second certificate"
    cp "$data/server.crt" "$work/root.crt"
    chmod 600 "$data/server.key"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$data/server.key" "$data/server.crt"; fi
    printf 'local all pendra_admin trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n' >"$data/pg_hba.conf"
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    # Small and quick: no durability needed for a test's data.
    cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$pg'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
max_connections = 20
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
password_encryption = 'scram-sha-256'
EOF
}

pg_start() {
    "${as_server[@]}" "$pgbin/postgres" -D "$data" >>"$pg/server.log" 2>&1 &
    pg_pid=$!
    local deadline=$((SECONDS + 60))
    until "$pgbin/pg_isready" -q -h "$pg" -p "$port" -d postgres -U pendra_admin; do
        kill -0 "$pg_pid" 2>/dev/null || { cat "$pg/server.log" >&2; fail "the server ended"; }
        [ $SECONDS -lt $deadline ] || fail "the server took no connection within 60 s"
        sleep 0.1
    done
}

pg_stop() {  # fast shutdown: connections are cut, the data kept
    [ -n "$pg_pid" ] || return 0
    kill -INT "$pg_pid" 2>/dev/null || true
    wait "$pg_pid" 2>/dev/null || true
    pg_pid=""
}

sql() { "$pgbin/psql" -X -A -t -q -v ON_ERROR_STOP=1 -h "$pg" -p "$port" -U pendra_admin -d "${2:-pendra}" -c "$1"; }

# A role of a station, with the rights the README gives one.
station_role() {  # role, password
    sql "CREATE ROLE $1 LOGIN PASSWORD '$2';
         GRANT SELECT ON pendra_schema TO $1;
         GRANT INSERT (id, name) ON stations TO $1;
         GRANT INSERT (station, download, station_name, collector, shown_name, com_port, kind, started_at, ended_at,
                       outcome, record_count, lines_delivered, repeats, destination, destination_path,
                       settings_record, erased) ON downloads TO $1;
         GRANT INSERT (station, download, idx, raw, type_code, data, stamp, status, line, fate, repeat)
             ON records TO $1;
         GRANT EXECUTE ON FUNCTION pendra_station_role(uuid) TO $1"
}
