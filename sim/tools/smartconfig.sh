#!/bin/bash
# Stand-in of the gateway's smart-configuration script: wlan0 loses its
# address, then gets one once "configuration" succeeds after the scenario's
# delay (never, in a failing scenario): smartconfig.after seconds, and the
# milliseconds of smartconfig.delay_ms and .jitter_ms, as a phone and an
# access point slower to pair would take. The service looks once a second,
# so the test's time grows in whole seconds. Runs until killed, as the real
# one.
# shellcheck source-path=SCRIPTDIR source=../lib/common.sh
. /mnt/lib/common.sh
gwsim_log "/usr/bin/smartconfig.sh $*"
ip addr flush dev wlan0
if [[ $GWSIM_SMARTCONFIG_AFTER != never ]]; then
  gwsim_sleep_ms $((10#$GWSIM_SMARTCONFIG_AFTER * 1000 + $(gwsim_delay_ms smartconfig)))
  ip link set wlan0 up
  ip addr add 192.168.43.20/24 dev wlan0
fi
while :; do gwsim_nap 3600; done
