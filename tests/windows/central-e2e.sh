#!/usr/bin/env bash
# pendra-sync.exe copying its archive to a central PostgreSQL 15 under Wine, run inside two
# with-sim-port.sh (collectors on COM$CENTRAL_COM_1 and COM$CENTRAL_COM_2). The server is
# the test's own, on Linux: a fresh data folder, TCP on 127.0.0.1 with TLS only (a
# certificate made here for 127.0.0.1, which is also the clients' root certificate) and
# scram-sha-256 for every role, stopped by its pid at the end.
#  1. --central-setup with sslmode=verify-full fails against a wrong root certificate, and
#     makes the tables with the right one in libpq's default place on Windows
#     (%APPDATA%\postgresql\root.crt); a connection string with a password is refused;
#  2. two stations, each with its own settings folder, central.conf and role, synchronise
#     their collectors: station 1 over verify-full with its password in PGPASSWORD, station
#     2 with Pendra's TCP default (TLS, SCRAM with channel binding) and its password in
#     %APPDATA%\postgresql\pgpass.conf; every record arrives once with its station;
#  3. a wrong password: the synchronisation itself goes on (file written, exit 0), --history
#     marks the download "not copied", and the log has one clear line however often the
#     copier tries again; a later start copies it once;
#  4. the server stopped while a backlog of 30,000 records is being copied and started again:
#     one "cannot be reached" line, one "can be reached again", nothing lost or doubled;
#  5. a stop request while copying ends the program within 2 s.
#
#   central-e2e.sh WINE PENDRA_SYNC_EXE TEST_PORT_EXE FILL_ARCHIVE_EXE PG_BIN WORK_FOLDER
set -euo pipefail
wine="$1" sync="$2" testport="$3" fill="$4" pgbin="$5" work="$6"
com1="${CENTRAL_COM_1:?}" com2="${CENTRAL_COM_2:?}"
: "${WINEPREFIX:?central-e2e.sh needs WINEPREFIX}"
unset DISPLAY WAYLAND_DISPLAY PGPASSWORD PGPASSFILE PGHOST PGPORT PGUSER PGDATABASE PGSSLMODE PGSERVICE

fail() {
    echo "central-e2e: $*" >&2
    if [ -n "${pg_pid:-}" ]; then
        echo "central-e2e: the server holds, by role:" >&2
        sql "SELECT s.db_role, count(DISTINCT d.download), count(r.idx) FROM stations s
             LEFT JOIN downloads d ON d.station = s.id LEFT JOIN records r USING (station, download)
             GROUP BY s.db_role ORDER BY 1" >&2 || true
    fi
    exit 1
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# libpq takes forward slashes on Windows too, and a backslash would be an escape in a
# connection string.
conninfo_path() { printf 'Z:%s' "$1"; }

rm -rf "$work"
mkdir -p "$work"
# The server's folder: outside the build tree, which the server's user may not reach.
pg="$(mktemp -d /tmp/pendra-central-e2e.XXXXXX)"
watch=""
appdata_pgpass=""
appdata_root=""
cleanup() {
    if [ -n "$watch" ]; then
        kill "$watch" 2>/dev/null || true
        wait "$watch" 2>/dev/null || true
    fi
    pg_stop
    "$wine" "$testport" remove "COM$com1" >/dev/null 2>&1 || true
    "$wine" "$testport" remove "COM$com2" >/dev/null 2>&1 || true
    if [ -n "$appdata_pgpass" ]; then rm -f "$appdata_pgpass"; fi
    if [ -n "$appdata_root" ]; then rm -f "$appdata_root"; fi
    rm -rf "$pg"
}
trap cleanup EXIT

# shellcheck source=central-server.sh
. "$(dirname "${BASH_SOURCE[0]}")/central-server.sh"
pg_make
count() { sql "$1" 2>/dev/null || echo -1; }
wait_for() {  # seconds, what, command...
    local deadline=$((SECONDS + $1)) what="$2"
    shift 2
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "no $what within the time"
        sleep 0.1
    done
}

pg_start
sql "CREATE DATABASE pendra" postgres
sql "ALTER ROLE pendra_admin PASSWORD 'admin-pw'"
tcp="host=127.0.0.1 port=$port dbname=pendra"
verify_full="sslmode=verify-full sslrootcert=$(conninfo_path "$work/root.crt")"

# 1. The set-up, refused over a wrong root certificate, then made.
status=0
PGPASSWORD=admin-pw "$wine" "$sync" --central-setup \
    --central "$tcp user=pendra_admin sslmode=verify-full sslrootcert=$(conninfo_path "$work/wrong-root.crt")" \
    >"$work/setup-wrong.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/setup-wrong.log" >&2; fail "a wrong root certificate: exit status $status, not 1"; }
grep -q "cannot be set up: .*certificate verify failed" "$work/setup-wrong.log" ||
    { cat "$work/setup-wrong.log" >&2; fail "a wrong root certificate is not told"; }
[ "$(count "SELECT count(*) FROM pg_tables WHERE tablename = 'records'")" = 0 ] || fail "tables made over a wrong root"
# The right one where libpq looks without sslrootcert: %APPDATA%\postgresql\root.crt.
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
[ -d "$appdata" ] || fail "no $appdata"
mkdir -p "$appdata/postgresql"
appdata_root="$appdata/postgresql/root.crt"
cp "$work/root.crt" "$appdata_root"
PGPASSWORD=admin-pw "$wine" "$sync" --central-setup --central "$tcp user=pendra_admin sslmode=verify-full" \
    >"$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; fail "--central-setup failed"; }
rm -f "$appdata_root"
# A connection string with a password is refused, and says where the password goes instead.
status=0
"$wine" "$sync" --central-setup --central "$tcp user=pendra_admin password=admin-pw" >"$work/setup-password.log" 2>&1 ||
    status=$?
[ "$status" -eq 64 ] || { cat "$work/setup-password.log" >&2; fail "a password in the string: exit status $status"; }
grep -qF 'give the password in PGPASSWORD or %APPDATA%\postgresql\pgpass.conf instead' "$work/setup-password.log" ||
    { cat "$work/setup-password.log" >&2; fail "a password in the string is not refused as it should be"; }
grep -q "holds the tables of version" "$work/setup.log" || { cat "$work/setup.log" >&2; fail "no tables made"; }
if grep -q "admin-pw" "$work/setup-wrong.log" "$work/setup.log" "$work/setup-password.log"; then
    fail "a password was shown"
fi

# The stations' roles, as the README sets them up.
station_role dock1 p-one
station_role dock2 p-two
station_role dock3 p-three

# A settings folder with its common file (output in the test's folder) and central.conf.
station_folder() {  # folder, station name, connection string
    mkdir -p "$1/out"
    {
        printf '%s\n%s' "$(windows_path "$1/out")\\sn_timestamp.txt" 001110000000440
        printf '\0\0'
        printf '001'
    } >"$1/common.vel"
    printf '# the office database\ncentral = %s\nstation = %s\n' "$3" "$2" >"$1/central.conf"
}
downloads_of() { count "SELECT count(*) FROM downloads d JOIN stations s ON s.id = d.station WHERE s.db_role = '$1'"; }
records_of() { count "SELECT count(*) FROM records r JOIN stations s ON s.id = r.station WHERE s.db_role = '$1'"; }
has_downloads() { [ "$(downloads_of "$1")" -ge "$2" ]; }  # role, at least
history() {  # folder
    "$wine" "$sync" --folder "$(windows_path "$1")" --history 2>&1
}
# Copies what an earlier run left (a --watch with no collector) until `role` has `downloads`.
copy_rest() {  # folder, role, downloads, environment...
    local folder="$1" role="$2" want="$3"
    shift 3
    env "$@" "$wine" "$sync" --watch --folder "$(windows_path "$folder")" </dev/null >"$folder/rest.log" 2>&1 &
    watch=$!
    wait_for 60 "copy of $role's downloads" has_downloads "$role" "$want"
    kill -INT "$watch"
    wait "$watch" || fail "the --watch that copied $role's downloads: exit status $?"
    watch=""
}

# 2. Two stations.
s1="$work/station1" s2="$work/station2"
station_folder "$s1" "Dock 1" "$tcp user=dock1 $verify_full"
station_folder "$s2" "Dock 2" "$tcp user=dock2"
"$wine" "$testport" add "COM$com1" "QuorVex VEL USB (COM$com1)" || fail "cannot register COM$com1"
PGPASSWORD=p-one "$wine" "$sync" --sync-all --assume-yes --folder "$(windows_path "$s1")" >"$s1/sync.log" 2>&1 ||
    { cat "$s1/sync.log" >&2; fail "station 1: synchronisation failed"; }
"$wine" "$testport" remove "COM$com1" >/dev/null 2>&1 || true
if grep -q ERROR "$s1/sync.log"; then cat "$s1/sync.log" >&2; fail "station 1: an error"; fi
[ "$(downloads_of dock1)" = 1 ] || copy_rest "$s1" dock1 1 PGPASSWORD=p-one

# Station 2's password in libpq's password file of the Windows user.
appdata_pgpass="$appdata/postgresql/pgpass.conf"
printf '127.0.0.1:%s:pendra:dock2:p-two\n' "$port" >"$appdata_pgpass"
"$wine" "$testport" add "COM$com2" "QuorVex VEL USB (COM$com2)" || fail "cannot register COM$com2"
"$wine" "$sync" --sync-all --assume-yes --folder "$(windows_path "$s2")" >"$s2/sync.log" 2>&1 ||
    { cat "$s2/sync.log" >&2; fail "station 2: synchronisation failed"; }
"$wine" "$testport" remove "COM$com2" >/dev/null 2>&1 || true
if grep -q ERROR "$s2/sync.log"; then cat "$s2/sync.log" >&2; fail "station 2: an error"; fi
[ "$(downloads_of dock2)" = 1 ] || copy_rest "$s2" dock2 1

rows="$(sql "SELECT s.name || '|' || d.collector || '|' || convert_from(r.data, 'UTF8') FROM records r
             JOIN downloads d USING (station, download) JOIN stations s ON s.id = r.station
             ORDER BY s.name, r.idx")"
expected="Dock 1|QVBAA1B2C3|4006381333931
Dock 1|QVBAA1B2C3|96385074
Dock 1|QVBAA1B2C3|SHELF-A-017
Dock 2|QVBAD4E5F6|9783161484100
Dock 2|QVBAD4E5F6|NOTE 7"
[ "$rows" = "$expected" ] || fail "the central records are not those of the two stations once each: $rows"
for folder in "$s1" "$s2"; do
    h="$(history "$folder")"
    if grep -q "not copied" <<<"$h"; then fail "--history after the copy: $h"; fi
done

# 3. A wrong password: the synchronisation goes on, the copy waits.
"$wine" "$testport" add "COM$com1" "QuorVex VEL USB (COM$com1)" || fail "cannot register COM$com1"
PGPASSWORD=not-the-password "$wine" "$sync" --sync-all --assume-yes --folder "$(windows_path "$s1")" \
    >"$s1/wrong.log" 2>&1 || { cat "$s1/wrong.log" >&2; fail "a wrong password stopped the synchronisation"; }
"$wine" "$testport" remove "COM$com1" >/dev/null 2>&1 || true
[ "$(find "$s1/out" -type f | wc -l)" -eq 2 ] || fail "the second synchronisation wrote no file"
# The run ends right after its synchronisation: its copier may or may not have tried by then.
# Either way the log has at most the one line below, which a --watch then gives for certain.
wrong_password_line='password authentication failed for user "dock1" (the password from PGPASSWORD or %APPDATA%\postgresql\pgpass.conf was not taken); archived downloads are copied once it can'
check_wrong_password_log() {  # log, the number of error lines it must have (or "0 1")
    local log="$1" errors
    errors="$(grep -c ERROR "$log" || true)"
    [[ " $2 " == *" $errors "* ]] || { cat "$log" >&2; fail "$errors error lines, not $2"; }
    if [ "$errors" -eq 1 ]; then
        grep -qF 'ERROR: The central database (host=127.0.0.1' "$log" || fail "no line on the central database"
        grep -qF "$wrong_password_line" "$log" || { cat "$log" >&2; fail "the wrong password is not told clearly"; }
    fi
    if grep -q "not-the-password" "$log"; then fail "the password was shown"; fi
}
check_wrong_password_log "$s1/wrong.log" "0 1"
# A --watch with the wrong password: one line, however often its copier tries again (three
# refusals in the server's log: the first try and two after 1 s and 2 s).
refusals() { grep -c 'password authentication failed for user "dock1"' "$pg/server.log" || true; }
before="$(refusals)"
tried_thrice() { [ "$(refusals)" -ge $((before + 3)) ]; }
PGPASSWORD=not-the-password "$wine" "$sync" --watch --folder "$(windows_path "$s1")" </dev/null >"$s1/wrong-watch.log" 2>&1 &
watch=$!
wait_for 60 "three tries with the wrong password" tried_thrice
kill -INT "$watch"
wait "$watch" || fail "the --watch with a wrong password: exit status $?"
watch=""
check_wrong_password_log "$s1/wrong-watch.log" 1
h="$(history "$s1")"
[ "$(grep -c "not copied" <<<"$h")" -eq 1 ] || fail "--history does not mark one download not copied: $h"
copy_rest "$s1" dock1 2 PGPASSWORD=p-one
[ "$(records_of dock1)" = 6 ] || fail "station 1 has $(records_of dock1) records centrally, not 6"
h="$(history "$s1")"
if grep -q "not copied" <<<"$h"; then fail "--history after the copy: $h"; fi

# 4. The server stopped while a backlog is being copied, and started again.
s3="$work/station3"
station_folder "$s3" "Dock 3" "$tcp user=dock3 $verify_full"
"$wine" "$fill" "$(windows_path "$s3")" 60 500 >"$s3/fill.log" 2>&1 || { cat "$s3/fill.log" >&2; fail "no backlog"; }
PGPASSWORD=p-three "$wine" "$sync" --watch --folder "$(windows_path "$s3")" </dev/null >"$s3/watch.log" 2>&1 &
watch=$!
wait_for 60 "first copied download of station 3" has_downloads dock3 1
pg_stop
wait_for 60 "line on the unreachable database" grep -qF "ERROR: The central database (host=127.0.0.1" "$s3/watch.log"
pg_start
wait_for 120 "copy of the whole backlog" has_downloads dock3 60
wait_for 60 "line on the database reached again" grep -qF "can be reached again; archived downloads are copied" "$s3/watch.log"
[ "$(records_of dock3)" = 30000 ] || fail "station 3 has $(records_of dock3) records centrally, not 30000"
[ "$(grep -c "cannot be reached" "$s3/watch.log")" -eq 1 ] || { cat "$s3/watch.log" >&2; fail "not one unreachable line"; }
[ "$(grep -c "can be reached again" "$s3/watch.log")" -eq 1 ] || { cat "$s3/watch.log" >&2; fail "not one line on reaching it again"; }
kill -INT "$watch"
wait "$watch" || fail "station 3's --watch: exit status $?"
watch=""
h="$(history "$s3")"
if grep -q "not copied" <<<"$h"; then fail "--history after the copy: $h"; fi

# 5. A stop request while copying: the program ends within 2 s, and what it did not copy is
#    copied by the next start, once.
s4="$work/station4"
station_folder "$s4" "Dock 4" "$tcp user=dock3 $verify_full"
"$wine" "$fill" "$(windows_path "$s4")" 100 1000 >"$s4/fill.log" 2>&1 || { cat "$s4/fill.log" >&2; fail "no backlog"; }
PGPASSWORD=p-three "$wine" "$sync" --watch --folder "$(windows_path "$s4")" </dev/null >"$s4/watch.log" 2>&1 &
watch=$!
wait_for 60 "first copied download of station 4" has_downloads dock3 61
start=$(date +%s%N)
kill -INT "$watch"
for _ in $(seq 100); do
    kill -0 "$watch" 2>/dev/null || break
    sleep 0.02
done
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
status=0
wait "$watch" || status=$?
watch=""
[ "$status" -eq 0 ] || { cat "$s4/watch.log" >&2; fail "after the stop request the exit status is $status"; }
[ "$elapsed_ms" -le 2000 ] || fail "the stop while copying took $elapsed_ms ms, more than 2 s"
left=$((160 - $(downloads_of dock3)))
[ "$left" -gt 0 ] || echo "central-e2e: note: the whole backlog was copied before the stop request"
copy_rest "$s4" dock3 160 PGPASSWORD=p-three
[ "$(records_of dock3)" = 130000 ] || fail "station 3's role has $(records_of dock3) records centrally, not 130000"
[ "$(count "SELECT count(*) FROM (SELECT DISTINCT station, download, idx FROM records) r")" = \
  "$(count "SELECT count(*) FROM records")" ] || fail "a record is there twice"
echo "central-e2e: passed (the stop while copying took $elapsed_ms ms; $left downloads were left for the next start)"
