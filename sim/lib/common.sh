# shellcheck shell=bash
# Sourced, not run: by gwsim and the board (the waits below), and on the fake
# board by the stand-in platform tools (installed there as /mnt/lib/common.sh).

# The waits below sleep in read's time-out on a pipe that this shell holds
# both ends of, so nothing ever arrives: a sleep without a process. The
# board's loops poll many times a second for their whole life, and a
# sleep(1) each time, a fork and an exec, cost a board more CPU than its
# service; with a score of boards at once, enough to slow every test.

# wait_until SECONDS COMMAND [ARG...]: runs the command every 20 ms until it
# succeeds, for SECONDS (whole seconds) at most. Returns 0 as soon as it
# succeeds, 1 when it has not by then. The deadline is on the clock, not a
# count of tries, so a slow command does not stretch the wait. Its pipe is
# closed again at the end, so that nothing started later (the service)
# inherits it.
wait_until() {
  local seconds=$1 nap status=0
  shift
  local deadline=$(( ${EPOCHREALTIME//[!0-9]/} + seconds * 1000000 ))
  exec {nap}<> <(:)
  until "$@"; do
    if (( ${EPOCHREALTIME//[!0-9]/} >= deadline )); then
      status=1
      break
    fi
    read -r -t 0.02 -u "$nap" || true
  done
  exec {nap}<&-
  return "$status"
}

# gwsim_nap SECONDS: sleeps, for the loops that poll as long as the board
# lives. Its pipe stays open in this shell (and in what it starts from then
# on): for loops that start no service.
gwsim_nap() {
  if [[ -z ${gwsim_nap_fd:-} ]]; then
    exec {gwsim_nap_fd}<> <(:)
  fi
  read -r -t "$1" -u "$gwsim_nap_fd" || true
}

# netns_apart PID: the process is in a network namespace other than ours (or
# gone: then the caller's next step on it fails and says so).
netns_apart() {
  [[ $(readlink "/proc/$1/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]]
}

# wait_netns PID: waits (5 s at most) until a process just started with
# unshare --net has entered its new network namespace, so that interfaces can
# be moved into it.
wait_netns() {
  wait_until 5 netns_apart "$1"
}

# --- the stand-in platform tools ---------------------------------------------
# Every tool appends its command line to the instance's tool log, so tests
# and people can see the exact commands the service ran.
gwsim_log() {
  local line="$*"
  printf '%s\n' "${line% }" >> "${GWSIM_TOOLS_LOG:-/dev/null}"
}

# The cellular modem as the USB bus shows it: both interface directories
# (standard and MediaTek SDK numbering) with the modem's ttyUSB4 entry, and
# /dev/ttyUSB4 leading to the modem emulator's pty.
gwsim_modem_up() {
  # Models without a USB modem (and the absent modem) have no modem pty.
  [[ -r $GWSIM_STATE/modem.pts ]] || return 0
  local dir
  for dir in /sys/bus/usb/devices/1-1.4:1.3 /sys/bus/usb/devices/1-1.4:1.2; do
    mkdir -p "$dir/ttyUSB4"
  done
  ln -sfn "$(cat "$GWSIM_STATE/modem.pts")" /dev/ttyUSB4
}

gwsim_modem_down() {
  rm -rf /sys/bus/usb/devices/1-1.4:1.3 /sys/bus/usb/devices/1-1.4:1.2 /dev/ttyUSB4
}

# Powering the modem on: it enumerates after the scenario's delay,
# usb.appear_after seconds and the milliseconds of modem-usb.delay_ms and
# .jitter_ms (drawn at each power pulse: the modem-usb test's, and those of
# the tests that restart the modem).
gwsim_modem_power_on() {
  local after=${GWSIM_USB_APPEAR_AFTER:-2} ms
  [[ $after == never ]] && return 0
  ms=$((10#$after * 1000 + $(gwsim_delay_ms modem-usb)))
  ( gwsim_sleep_ms "$ms"; gwsim_modem_up ) >/dev/null 2>&1 &
}

# --- the time a test takes --------------------------------------------------
# A scenario makes a test slower the way parts and fixtures drift on a line:
# <test>.delay_ms on every run, and <test>.jitter_ms, up to that much more,
# drawn anew for each run. The draws are pseudo-random but reproducible: the
# same seed and the same runs give the same times. (The NXP radio's emulator
# draws its own the same way: sim/emu/jitter.cpp.)

# gwsim_draw SEED NAME RUN MAX: the draw for run RUN (1, 2, ...) of the test
# NAME, 0..MAX: FNV-1a over "SEED/NAME/RUN", then MurmurHash3's finaliser,
# in 32 bits; the products are split so that none passes 2^63.
gwsim_draw() {
  local text="$1/$2/$3" max=$4 h=2166136261 i c
  for ((i = 0; i < ${#text}; i++)); do
    printf -v c '%d' "'${text:i:1}"
    h=$(( ((h ^ c) * 16777619) & 0xffffffff ))
  done
  h=$(( h ^ (h >> 16) ))
  h=$(( (h * 0xca6b + (((h * 0x85eb) & 0xffff) << 16)) & 0xffffffff ))
  h=$(( h ^ (h >> 13) ))
  h=$(( (h * 0xae35 + (((h * 0xc2b2) & 0xffff) << 16)) & 0xffffffff ))
  h=$(( h ^ (h >> 16) ))
  echo $(( h % (max + 1) ))
}

# gwsim_next_run NAME: counts a run of the test NAME on this board and
# prints its number (1 for the first). The count is kept in the board's
# state, one file per test, so it goes with the board.
gwsim_next_run() {
  local file=$GWSIM_STATE/runs/$1
  mkdir -p "$GWSIM_STATE/runs"
  (
    flock 9
    local n
    n=$(( $(cat "$file" 2>/dev/null || echo 0) + 1 ))
    echo "$n" > "$file"
    echo "$n"
  ) 9>> "$file.lock"
}

# gwsim_delay_ms NAME: the milliseconds the scenario adds to this run of the
# test NAME (its short name in the station's catalogue, e.g. ping-host): its
# delay_ms, and its jitter_ms drawn for this run.
gwsim_delay_ms() {
  local name=$1 var
  var=GWSIM_${name^^}
  var=${var//-/_}
  local delay_var=${var}_DELAY_MS jitter_var=${var}_JITTER_MS
  local delay=$((10#${!delay_var:-0})) jitter=$((10#${!jitter_var:-0})) extra=0
  if ((jitter > 0)); then
    extra=$(gwsim_draw "$((10#${GWSIM_SEED:-1}))" "$name" "$(gwsim_next_run "$name")" "$jitter")
  fi
  echo $((delay + extra))
}

# gwsim_sleep_ms MS: sleeps MS milliseconds.
gwsim_sleep_ms() {
  sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"
}
