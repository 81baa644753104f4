#!/usr/bin/env bash
# The station's Debian packages (dist/gwtest_*.deb, dist/gwtest-sim_*.deb,
# made by script/package station), checked as an administrator meets them:
#   tests/package/station.sh contents   files, control fields, man pages
#   tests/package/station.sh lintian    lintian: no error, no warning
#   tests/package/station.sh install    dpkg -i into a throwaway root: the
#                                       programs run, the user and token are
#                                       made, the unit verifies; purge keeps
#                                       the records
#   tests/package/station.sh service    the station service run as systemd
#                                       runs it: its user, state directory
#                                       and credential; the page answers and
#                                       wants the token, which ps never shows;
#                                       SIGTERM ends it with its records closed
# The throwaway root: private mount and network namespaces, with overlays
# over /etc, /usr and /var whose changes go with the namespace. No systemd
# runs there (/run is empty), so the packages' scripts start nothing.
# Without the packages the test is skipped (77), unless GWTEST_REQUIRE_PACKAGES
# is set (script/test sets it once it has built them). Run as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=${GWTEST_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
station_deb=$top/dist/gwtest_${version}_$arch.deb
sim_deb=$top/dist/gwtest-sim_${version}_$arch.deb

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

if [[ ! -f $station_deb || ! -f $sim_deb ]]; then
  if [[ -n ${GWTEST_REQUIRE_PACKAGES:-} ]]; then
    fail "$station_deb or $sim_deb missing (script/package station makes them)"
  fi
  echo "skipped: $station_deb or $sim_deb missing (script/package station makes them)"
  exit 77
fi

# files DEB: the package's files and links, one path a line, sorted.
files() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort; }

contents() {
  local expected got
  expected=$(printf '%s\n' /etc/gwtest/station.toml /lib/systemd/system/gwtest-station.service \
    /usr/bin/gwtest /usr/lib/sysusers.d/gwtest.conf /usr/share/doc/gwtest/changelog.gz \
    /usr/share/doc/gwtest/copyright /usr/share/man/man1/gwtest.1.gz \
    /usr/share/man/man5/gwtest-station.toml.5.gz | sort)
  got=$(files "$station_deb")
  [[ $got == "$expected" ]] || fail "gwtest's files differ:$(diff <(echo "$expected") <(echo "$got") || true)"
  ok "gwtest holds $(wc -l <<< "$got") files: the program, its service, user, settings and man pages"

  got=$(files "$sim_deb")
  for path in /usr/bin/gwsim /usr/lib/gwtest/sim/gwsim /usr/lib/gwtest/sim/board /usr/lib/gwtest/sim/scenario \
    /usr/lib/gwtest/sim/lib/common.sh /usr/lib/gwtest/sim/tools/ubus /usr/lib/gwtest/sim/tools/opkg \
    /usr/lib/gwtest/build/packaging/gwtestd.ipk \
    /usr/lib/gwtest/build/sim/gwsim-emu \
    /usr/share/man/man1/gwsim.1.gz /usr/share/man/man8/gwtestd.8.gz; do
    grep -qx "$path" <<< "$got" || fail "gwtest-sim lacks $path"
  done
  if grep -v '^/usr/\(bin/gwsim\|lib/gwtest/\|share/\(man\|doc\)/\)' <<< "$got"; then
    fail "gwtest-sim holds files outside /usr/bin/gwsim, /usr/lib/gwtest and its docs (above)"
  fi
  ok "gwtest-sim holds gwsim, its board, tools, emulators and service"

  local info
  info=$(dpkg-deb --info "$station_deb")
  for field in "Package: gwtest" "Version: $version" "Architecture: $arch"; do
    grep -q "^ $field\$" <<< "$info" || fail "gwtest's control lacks '$field'"
  done
  # dh_shlibdeps found the libraries the program links.
  for library in libsqlite3-0 libpq5 libjansson4 libstdc++6; do
    grep -q "^ Depends:.*\b$library\b" <<< "$info" || fail "gwtest does not depend on $library: $(grep '^ Depends' <<< "$info")"
  done
  [[ $(dpkg-deb --ctrl-tarfile "$station_deb" | tar -xO ./conffiles) == /etc/gwtest/station.toml ]] ||
    fail "/etc/gwtest/station.toml is not gwtest's one conffile"
  ok "control: $(grep '^ Depends' <<< "$info" | cut -c1-70)..."

  # Every man page reads without a warning of man (groff's), as lintian asks.
  local work page warnings
  work=$(mktemp -d)
  dpkg-deb -x "$station_deb" "$work"
  dpkg-deb -x "$sim_deb" "$work"
  for page in "$work"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns about $(basename "$page"): $warnings"
  done
  # gwtest(1) holds the help of every command.
  for command in run serve report forward call plan codes; do
    man -l "$work/usr/share/man/man1/gwtest.1.gz" 2>/dev/null | grep -q "gwtest $command" ||
      fail "gwtest(1) lacks the command $command"
  done
  rm -rf "$work"
  ok "4 man pages, no warning; gwtest(1) describes every command"
}

run_lintian() {
  local out
  # Errors and warnings fail; notes and pedantic tags are shown.
  out=$(lintian --fail-on error,warning --display-info "$station_deb" "$sim_deb" 2>&1) ||
    fail "lintian:
$out"
  echo "$out"
  ok "lintian: no error, no warning"
}

# inside FUNCTION: runs the function of this script in the throwaway root.
inside() {
  exec unshare --mount --net --propagation private -- "$0" "inside-$1"
}

throwaway_root() {
  local layer dir
  layer=$(mktemp -d /tmp/gwtest-package.XXXXXX)
  mount -t tmpfs package-layers "$layer"
  for dir in etc usr var; do
    mkdir -p "$layer/$dir/upper" "$layer/$dir/work"
    mount -t overlay "package-$dir" -o "lowerdir=/$dir,upperdir=$layer/$dir/upper,workdir=$layer/$dir/work" "/$dir"
  done
  mount -t tmpfs package-run /run
  ip link set lo up
  # Installed as an administrator installs it (the dependencies are on this
  # machine already: script/setup).
  dpkg -i "$station_deb" "$sim_deb" > "$layer/dpkg.log" 2>&1 || { cat "$layer/dpkg.log"; fail "dpkg -i failed"; }
}

install_check() {
  throwaway_root
  local out
  out=$(/usr/bin/gwtest --version) || fail "gwtest --version failed"
  [[ $out == "gwtest $version"* || $out == "$version"* ]] || fail "gwtest --version says '$out'"
  ok "gwtest --version: $out"
  /usr/bin/gwsim --help | grep -q "usage: gwsim --model" || fail "gwsim --help (through /usr/bin/gwsim)"
  ok "gwsim --help through its link"
  # The virtual gateway as installed: a board up from the package's own
  # .ipk, asked its model by the installed station.
  local sim_out address pid_sim i
  sim_out=$(mktemp)
  # In a PID namespace of its own, so that nothing of the board outlives
  # the test, whatever gwsim's teardown leaves.
  unshare --pid --fork --mount-proc --kill-child /usr/bin/gwsim --model GWM0101 --keep "$(mktemp -d)" > "$sim_out" 2>&1 &
  pid_sim=$!
  for ((i = 0; i < 600; ++i)); do
    grep -q "gwsim: ready" "$sim_out" && break
    kill -0 "$pid_sim" 2>/dev/null || break
    sleep 0.1
  done
  address=$(sed -n 's/^gwsim: ready \([^ ]*\) .*/\1/p' "$sim_out")
  [[ -n $address ]] || fail "the installed gwsim did not come up: $(cat "$sim_out")"
  out=$(/usr/bin/gwtest call "$address" model 2>&1) || fail "gwtest call $address model: $out"
  grep -qi "pass.*gwm0101" <<< "$out" || fail "the installed gwsim's board answered '$out'"
  pkill -TERM -P "$pid_sim" || true
  for ((i = 0; i < 100; ++i)); do kill -0 "$pid_sim" 2>/dev/null || break; sleep 0.1; done
  kill "$pid_sim" 2>/dev/null || true
  wait "$pid_sim" || true
  ok "the installed gwsim's board (service from its .ipk) answers the installed gwtest: GWM0101"
  id gwtest > /dev/null 2>&1 || fail "no user gwtest after installation"
  [[ $(stat -c '%a %U' /etc/gwtest/token) == "600 root" ]] || fail "/etc/gwtest/token is $(stat -c '%a %U' /etc/gwtest/token), not 600 root"
  [[ $(head -n 1 /etc/gwtest/token) =~ ^[A-Za-z0-9]{24}$ ]] || fail "/etc/gwtest/token holds no token of 24 characters"
  ok "user gwtest; the token made, readable by root only"
  [[ -L /etc/systemd/system/multi-user.target.wants/gwtest-station.service ]] ||
    fail "the service is not enabled (multi-user.target.wants)"
  local unit=/lib/systemd/system/gwtest-station.service
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify says: $out"
  ok "systemd-analyze verify: clean"
  # The exposure of the hardened unit (0 safest, 10 most exposed): at most 2.
  out=$(systemd-analyze security --offline=true --threshold=20 "$unit" 2>&1) ||
    fail "systemd-analyze security above 2.0: $(tail -n 1 <<< "$out")"
  echo "$out" | tail -n 1
  ok "systemd-analyze security: $(grep -o 'exposure level.*' <<< "$out")"

  # An upgrade keeps the token; a purge removes it, and keeps the records.
  local token
  token=$(cat /etc/gwtest/token)
  dpkg -i "$station_deb" > /dev/null 2>&1 || fail "installing again failed"
  [[ $(cat /etc/gwtest/token) == "$token" ]] || fail "installing again changed the token"
  mkdir -p /var/lib/gwtest/records && touch /var/lib/gwtest/records/records.db
  dpkg --purge gwtest-sim gwtest > /dev/null 2>&1 || fail "dpkg --purge failed"
  [[ ! -e /etc/gwtest/token && ! -e /usr/bin/gwtest ]] || fail "purge left the token or the program"
  [[ -e /var/lib/gwtest/records/records.db ]] || fail "purge removed the records"
  ok "installed again: the token kept; purged: token and program gone, records kept"
}

# unit_value KEY: the value of KEY= in the installed unit.
unit_value() { sed -n "s/^$1=//p" /lib/systemd/system/gwtest-station.service; }

service_check() {
  throwaway_root
  local exec user group state credential token creds log pid
  exec=$(unit_value ExecStart) user=$(unit_value User) group=$(unit_value Group) state=$(unit_value StateDirectory)
  credential=$(unit_value LoadCredential)
  [[ $credential == token:* ]] || fail "the unit loads no credential 'token': $credential"
  token=$(head -n 1 "${credential#token:}")
  # What systemd does before ExecStart: the state directory, the user's;
  # the credential in a directory only the service reads.
  mkdir -p "/var/lib/$state"
  chown "$user:$group" "/var/lib/$state"
  chmod "$(unit_value StateDirectoryMode)" "/var/lib/$state"
  creds=/run/credentials/gwtest-station.service
  mkdir -p "$creds"
  cp "${credential#token:}" "$creds/token"
  chown -R "$user:$group" "$creds"
  chmod 0400 "$creds/token"
  chmod 0500 "$creds"
  # ProtectSystem=strict: nothing but the state directory (and /tmp) is
  # written.
  mount --bind "/var/lib/$state" "/var/lib/$state"
  # (read-only per mount, not per file system: the bind above stays writable)
  for dir in /etc /usr /var; do mount -o remount,bind,ro "$dir"; done
  log=$(mktemp)
  chmod 644 "$log"
  # shellcheck disable=SC2086  # ExecStart's words
  (cd "/var/lib/$state" && exec env -i PATH=/usr/bin:/bin CREDENTIALS_DIRECTORY="$creds" \
    STATE_DIRECTORY="/var/lib/$state" HOME="/var/lib/$state" \
    setpriv --reuid="$user" --regid="$group" --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
    -- $exec) > "$log" 2>&1 &
  pid=$!
  local i
  for ((i = 0; i < 100; ++i)); do
    grep -q "station page is at" "$log" && break
    kill -0 "$pid" 2>/dev/null || fail "the service ended at its start: $(cat "$log")"
    sleep 0.1
  done
  grep -q "station page is at http://127.0.0.1:8080/" "$log" || fail "the page did not come up: $(cat "$log")"
  ok "$(head -n 1 "$log")"

  # The page answers; an action wants the token the credential gave.
  /usr/bin/python3 - "$token" <<'PY' || fail "the page's answers (above)"
import sys, urllib.request, urllib.error
token = sys.argv[1]
base = "http://127.0.0.1:8080"
def status(path, method="GET", headers={}):
    headers = dict(headers, **({"Content-Type": "application/json"} if method == "POST" else {}))
    req = urllib.request.Request(base + path, method=method, headers=headers, data=b"{}" if method == "POST" else None)
    try:
        return urllib.request.urlopen(req, timeout=10).status
    except urllib.error.HTTPError as e:
        return e.code
got = [status("/"), status("/api/stop", "POST"), status("/api/stop", "POST", {"X-Gwtest-Token": "wrong"}),
       status("/api/stop", "POST", {"X-Gwtest-Token": token})]
print("GET / %d; stop without the token %d, with a wrong one %d, with the credential's %d" % tuple(got))
sys.exit(0 if got[0] == 200 and got[1] == 401 and got[2] == 403 and got[3] < 400 else 1)
PY
  ok "the page answers; its actions want the credential's token"
  # No process shows the token: not the service's command line, not ps.
  if pgrep -af -- "$token"; then fail "the token shows in ps (above)"; fi
  if tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF -- "$token"; then fail "the token is on the command line"; fi
  ok "ps shows no token: $(tr '\0' ' ' < "/proc/$pid/cmdline")"
  grep -q "warning" "$log" && fail "the service warned: $(grep warning "$log")"

  kill -TERM "$pid"
  local status=0
  for ((i = 0; i < 300; ++i)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "SIGTERM did not end the service within 30 s"
  wait "$pid" || status=$?
  [[ $status == 0 ]] || fail "the service ended with status $status: $(cat "$log")"
  grep -q "the station page has stopped; records in /var/lib/gwtest/records" "$log" || fail "no stop line: $(cat "$log")"
  local db=/var/lib/$state/records/records.db
  [[ $(stat -c %U "$db") == "$user" ]] || fail "$db belongs to $(stat -c %U "$db")"
  [[ $(sqlite3 "$db" 'PRAGMA integrity_check') == ok ]] || fail "$db is not whole"
  [[ ! -e $db-wal ]] || [[ ! -s $db-wal ]] || fail "$db-wal left with content: the records were not closed"
  ok "SIGTERM: exit 0, records whole and closed, the service user's"
}

case ${1:-} in
  contents) contents ;;
  lintian) run_lintian ;;
  install) inside install ;;
  service) inside service ;;
  inside-install) install_check ;;
  inside-service) service_check ;;
  *) echo "usage: tests/package/station.sh contents|lintian|install|service" >&2; exit 64 ;;
esac
