#!/usr/bin/env bash
# The speed of the control charts: gwtest report --spc over a line of about
# 1,000,000 results (bench/lineHistory: 36,000 units of GWM0202, four
# stations, eight weeks, a drift), timed on the station's records.db and on
# the line's PostgreSQL (a throwaway cluster in a temporary directory, on a
# Unix socket only, filled by gwtest forward). The median wall time of a few
# runs (and of gwtest's CPU time) and the largest peak RSS, in one table. Figures, not a test: nothing
# fails on them; the last column says which goal is met.
#   script/bench --spc [--units N] [--runs N]     (default 36000 units, 5 runs)
# Run as root (the server is run as the postgres user).
set -euo pipefail
cd "$(dirname "$0")/.."

units=36000
runs=5
while (($#)); do
  case $1 in
    --units|--runs)
      if (($# < 2)) || ! [[ $2 =~ ^[1-9][0-9]{0,6}$ ]]; then
        echo "script/bench --spc: $1 wants a number (1 or more)" >&2
        exit 64
      fi
      if [[ $1 == --units ]]; then units=$2; else runs=$2; fi
      shift 2 ;;
    *) echo "script/bench --spc: unknown argument '$1' (--units N, --runs N)" >&2; exit 64 ;;
  esac
done

pg=/usr/lib/postgresql/15/bin
gwtest=$PWD/build/station/gwtest
work=$(mktemp -d /tmp/gwtest-bench-spc.XXXXXX)
chmod 755 "$work"
stop_server() {
  if [[ -f $work/pg/postmaster.pid ]]; then
    runuser -u postgres -- "$pg/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null 2>&1 || true
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

load() { awk '{ print $1 }' /proc/loadavg; }

echo "script/bench: writing the line's history (lineHistory, $units units)" >&2
build/bench/lineHistory --records "$work/records" --units "$units" --stations 4 --weeks 8 \
  --drift "modem-usb:+5@$((units * 9 / 10))" --station-bias line1-st3:sim:+4 >"$work/history"
results=$(sed -n 's/.* runs, \([0-9]*\) results).*/\1/p' "$work/history")
written=$(sed -n 's/.* in \([0-9.]*\) s$/\1/p' "$work/history")

rows=()
# measure LABEL GOAL_SECONDS COMMAND...: the command run $runs times; a row
# of its median wall time, largest peak RSS and the load when it started.
measure() {
  local label=$1 goal=$2 i median cpu rss verdict loads=()
  shift 2
  : >"$work/times"
  for ((i = 0; i < runs; ++i)); do
    loads+=("$(load)")
    /usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" >"$work/out"
    cat "$work/time" >>"$work/times"
  done
  median=$(sort -n "$work/times" | awk -v n="$runs" 'NR == int((n + 1) / 2) { print $1 }')
  rss=$(sort -k2 -n "$work/times" | tail -n 1 | awk '{ printf "%.0f MiB", $2 / 1024 }')
  # The CPU time of gwtest (user + system): what the load of a shared
  # machine changes least. The server's own time is not in it.
  cpu=$(awk '{ print $3 + $4 }' "$work/times" | sort -n | awk -v n="$runs" 'NR == int((n + 1) / 2) { print $1 }')
  if [[ -z $goal ]]; then
    verdict=""
  elif awk -v m="$median" -v g="$goal" 'BEGIN { exit !(m <= g) }'; then
    verdict="ok"
  else
    verdict="OVER"
  fi
  rows+=("$label|$median s|$cpu s|$rss|${goal:+<= $goal s}|$verdict|${loads[*]}")
}

echo "script/bench: timing report --spc on records.db ($runs runs each)" >&2
measure "report --spc, records.db" 2 "$gwtest" report --records "$work/records" --spc
measure "report --spc --json, records.db" 2 "$gwtest" report --records "$work/records" --spc --json
measure "report (figures only), records.db" "" "$gwtest" report --records "$work/records"

echo "script/bench: a throwaway PostgreSQL cluster, filled by gwtest forward" >&2
mkdir "$work/pg" "$work/socket"
chown postgres: "$work/pg" "$work/socket"
runuser -u postgres -- "$pg/initdb" -D "$work/pg" -U postgres --auth=trust --no-sync -E UTF8 --locale=C >/dev/null
runuser -u postgres -- "$pg/pg_ctl" -D "$work/pg" -l "$work/pg/log" -w \
  -o "-k $work/socket -c listen_addresses= -c fsync=off -c shared_buffers=256MB" start >/dev/null
runuser -u postgres -- "$pg/createdb" -h "$work/socket" -U postgres line
url="postgresql://postgres@/line?host=$work/socket"
start=$(date +%s.%N)
"$gwtest" forward --records "$work/records" --db "$url" --wait 3600 >"$work/forwarded"
forwarded=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
runuser -u postgres -- "$pg/psql" -h "$work/socket" -U postgres -q -d line -c 'VACUUM ANALYZE' >/dev/null

echo "script/bench: timing report --spc on PostgreSQL ($runs runs each)" >&2
measure "report --spc --db (PostgreSQL 15)" 5 "$gwtest" report --db "$url" --spc
measure "report --spc --json --db (PostgreSQL 15)" 5 "$gwtest" report --db "$url" --spc --json

printf '%s results written by lineHistory in %s s; forwarded to PostgreSQL in %s s (%s)\n' \
  "$results" "$written" "$forwarded" "$(cat "$work/forwarded")"
printf '%s cores, %s\n\n' "$(nproc)" "$(uname -r)"
printf '%-42s %-10s %-10s %-10s %-9s %-6s %s\n' "report over $results results" "wall" "gwtest CPU" "peak RSS" \
  "goal" "" "load at each run"
for line in "${rows[@]}"; do
  IFS='|' read -r label median cpu rss goal verdict loads <<<"$line"
  printf '%-42s %-10s %-10s %-10s %-9s %-6s %s\n' "$label" "$median" "$cpu" "$rss" "$goal" "$verdict" "$loads"
done
