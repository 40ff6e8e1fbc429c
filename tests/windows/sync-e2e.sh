#!/usr/bin/env bash
# pendra-sync.exe end to end under Wine, run inside with-sim-port.sh (the simulator is on
# COM$PENDRA_TEST_COM with the records of e2e-records.txt):
#  1. a first start in an empty settings folder writes the default common file, whose path
#     is exactly c:\myData\sn_timestamp.txt, and finds no collector (exit 2); a registered
#     port with no device behind it is then named with its cause, still exit 2;
#  2. with the port registered in the Ports setup class and a common file that asks for the
#     memory to be cleared, one synchronisation writes c:\pendra-e2e\Zażółć 王\<month>\<name>.txt
#     (the month folder made by Pendra) with the records' lines byte for byte and erases the
#     collector; the settings folder, given with --folder, is named "Zażółć 王" too, and each
#     holds its files under these names (no ANSI call lost the letters);
#  3. the download is in the archive (archive.db in the settings folder): --history lists it
#     as erased, --resend writes its lines again byte for byte, to a file and to standard
#     output (no line feed turned into CR LF), and --export-csv has its three records after
#     a UTF-8 byte-order mark.
#
#   sync-e2e.sh WINE PENDRA_SYNC_EXE TEST_PORT_EXE WORK_FOLDER
set -euo pipefail
wine="$1" sync="$2" testport="$3" work="$4"
com="${PENDRA_TEST_COM:?sync-e2e.sh runs inside with-sim-port.sh}"
: "${WINEPREFIX:?sync-e2e.sh needs WINEPREFIX}"
unset DISPLAY WAYLAND_DISPLAY  # nothing here needs a display, least of all the user's
# Wine reads the command line's bytes in the locale's character set: UTF-8 here.
export LC_ALL=C.UTF-8

fail() {
    echo "sync-e2e: $*" >&2
    exit 1
}
# Wine's drive Z: is the root folder.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# A settings record: path, line feed, the fifteen option bytes, empty prefix and suffix, three flags.
settings_record() {
    printf '%s\n%s' "$1" "$2"
    printf '\0\0'
    printf '001'
}

first="$work/first-start"
name='Zażółć 王'
settings="$work/$name"
out="$WINEPREFIX/drive_c/pendra-e2e/$name"
rm -rf "$first" "$work/settings" "$settings" "$WINEPREFIX/drive_c/pendra-e2e"
mkdir -p "$first" "$settings" "$out"

# 1. First start.
status=0
"$wine" "$sync" --sync-all --folder "$(windows_path "$first")" >"$work/first.log" 2>&1 || status=$?
[ "$status" -eq 2 ] || { cat "$work/first.log" >&2; fail "first start: exit status $status, not 2 (no collector)"; }
settings_record 'c:\myData\sn_timestamp.txt' 001110000000440 >"$work/default.vel"
cmp "$first/common.vel" "$work/default.vel" || fail "the default common file differs"

# 2. Synchronisation with erase.
absent=$((com + 20))
cleanup() {
    "$wine" "$testport" remove "COM$com" >/dev/null 2>&1 || true
    "$wine" "$testport" remove "COM$absent" >/dev/null 2>&1 || true
}
trap cleanup EXIT
# 1b. A registered port with no device behind it (no dosdevices link) and no collector
#     anywhere: nothing found, and the port is named with its cause (exit 2).
"$wine" "$testport" add "COM$absent" "QuorVex VEL USB (COM$absent)" || fail "cannot register COM$absent"
status=0
"$wine" "$sync" --sync-all --folder "$(windows_path "$first")" >"$work/absent.log" 2>&1 || status=$?
[ "$status" -eq 2 ] || { cat "$work/absent.log" >&2; fail "a port without a device: exit status $status, not 2"; }
for line in "ERROR: COM$absent cannot be opened: no such device" "COM$absent: no such device"; do
    tr -d '\r' <"$work/absent.log" | grep -qxF "$line" || { cat "$work/absent.log" >&2; fail "no line \"$line\""; }
done
"$wine" "$testport" remove "COM$absent" >/dev/null 2>&1 || true
"$wine" "$testport" add "COM$com" "QuorVex VEL USB (COM$com)" || fail "cannot register COM$com"
settings_record "c:\\pendra-e2e\\$name\\sn_timestamp.txt" 001110100000440 >"$settings/common.vel"
status=0
"$wine" "$sync" --sync-all --assume-yes --folder "$(windows_path "$settings")" >"$work/sync.log" 2>&1 || status=$?
log="$(cat "$work/sync.log")"
[ "$status" -eq 0 ] || { echo "$log" >&2; fail "synchronisation: exit status $status"; }
for line in "VEL-Nori[A1B2C3]: Connected to COM$com" "VEL-Nori[A1B2C3]: Synchronization has started on and finished[3]"; do
    grep -qF "$line"$'\r' "$work/sync.log" || { echo "$log" >&2; fail "no log line \"$line\""; }
done

mapfile -t files < <(find "$out" -type f)
[ "${#files[@]}" -eq 1 ] || fail "expected one output file, found: ${files[*]:-none}"
relative="${files[0]#"$out"/}"
[[ "$relative" =~ ^[0-9]{4}_[0-9]{2}/QVBAA1B2C3_[0-9]{6}[0-9\ ][0-9]_[0-9]{6}\.txt$ ]] ||
    fail "the output file is $relative, not <year>_<month>\\QVBAA1B2C3_<date>_<time>.txt"
[ "${relative%%/*}" = "$(date +%Y_%m)" ] || fail "month folder ${relative%%/*} is not this month's"
printf '4006381333931\r\n96385074\r\nSHELF-A-017\r\n' >"$work/expected.txt"
cmp "${files[0]}" "$work/expected.txt" || fail "the output file's bytes differ"
cmp "$settings/QVBAA1B2C3.vel" "$settings/common.vel" || fail "the device file is no copy of the common file"

report="$(cat "$work/report")"
grep -qx 'records 0' <<<"$report" || fail "the collector kept records: $report"
grep -qx 'erases 1' <<<"$report" || fail "the collector was not erased once: $report"
# 3. The archive.
archive=("$wine" "$sync" --folder "$(windows_path "$settings")")
history="$("${archive[@]}" --history 2>&1)" || fail "--history failed: $history"
[ "$(grep -c . <<<"$history")" -eq 1 ] || fail "--history does not list one download: $history"
grep -qE "^1  .*  COM$com  VEL-Nori\[A1B2C3\]  download  3 records  File c:\\\\pendra-e2e\\\\$name\\\\.*QVBAA1B2C3_.*\.txt  ok, erased"$'\r'"?\$" \
    <<<"$history" || fail "--history: $history"
"${archive[@]}" --resend 1 --to - >"$work/resent-stdout.txt" 2>"$work/resend.log" || fail "--resend --to - failed"
cmp "$work/resent-stdout.txt" "$work/expected.txt" || fail "--resend --to - differs from the delivered file"
"${archive[@]}" --resend 1 --to "$(windows_path "$work/resent.txt")" >"$work/resend.log" 2>&1 ||
    fail "--resend --to FILE failed: $(cat "$work/resend.log")"
cmp "$work/resent.txt" "$work/expected.txt" || fail "--resend --to FILE differs from the delivered file"
"${archive[@]}" --export-csv "$(windows_path "$work/export.csv")" >"$work/export.log" 2>&1 ||
    fail "--export-csv failed: $(cat "$work/export.log")"
for data in 4006381333931 96385074 SHELF-A-017; do
    grep -q ",$data," "$work/export.csv" || fail "the export has no record $data"
done
[ "$(grep -c $'\r$' "$work/export.csv")" -eq 4 ] || fail "the export is not a header and three CRLF rows"
[ "$(head -c 3 "$work/export.csv" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "the export has no UTF-8 byte-order mark"
[ -f "$settings/archive.db" ] || fail "no archive.db in the settings folder $settings"
echo "sync-e2e: passed"
