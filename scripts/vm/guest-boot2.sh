# The boot after the KELP-6 reset the machine (sourced by guest-run).

start_after_boot() {
    install_packages "$S"/debs/kelp6-sim_*.deb "$S"/debs/kelp6ctl_*.deb ||
        { fail reset-loop "reinstall: $(tail -n 3 "$RUN/dpkg.log")"; return 1; }
    gadget_bind ga dummy_udc.0
    wait_for 20 has_acm "$SA" || { fail reset-loop "no /dev/ttyACM for $SA"; return 1; }
    # The same device log; no relay now, so this boot ends by itself.
    sim_start A ga --log-file "$S/device-A.log"
}

# After the reset: kelp6ctl last-reset names the check and the boot it tripped in, and the
# KELP-6's own log, read at connect, holds the reset.
scenario_reset_after_boot() {
    started reset-loop
    local unit why= json text boot1 now_boot
    unit=$(unit_of "$SA")
    boot1=$(cat "$S/boot1-id" 2>/dev/null)
    now_boot=$(cat /proc/sys/kernel/random/boot_id)
    [ -n "$boot1" ] && [ "$boot1" != "$now_boot" ] || why+="not a new boot ($boot1, $now_boot); "
    systemctl start "$unit"
    wait_for 20 link_up "$SA" || why+="$SA not connected after the reset; "
    wait_for 10 grep -q 'kelp6_device_last_event_timestamp_seconds' "$(metrics_of "$SA")"
    json=$(kelp6ctl last-reset --state-dir "/var/lib/kelp6ctl/$SA" --json 2>&1)
    text=$(kelp6ctl last-reset --state-dir "/var/lib/kelp6ctl/$SA" 2>&1)
    log "last-reset: $text"
    grep -qF '"check":"app-heartbeat"' <<<"$json" || why+="last-reset does not name the check: $json; "
    grep -qF "\"boot_id\":\"$boot1\"" <<<"$json" || why+="last-reset does not name the previous boot $boot1: $json; "
    grep -qF 'in this boot' <<<"$text" && why+="last-reset says it was this boot; "
    local logged
    logged=$(awk '$2 == "Reset" { t = $1 } END { print t }' "$S/device-A.log" 2>/dev/null)
    [ -n "$logged" ] || why+="the device's log holds no Reset; "
    # Between the trip and the relay's reset, not one keep-alive reached the device.
    local ttrip late
    ttrip=$(cat "$S/trip-time" 2>/dev/null)
    late=$(keepalives_after A "$((${ttrip:-0} + 1))" 1)
    [ -n "$ttrip" ] && [ "$late" = 0 ] || why+="$late keep-alives reached the device after the trip at ${ttrip:-?}; "
    [ -z "$logged" ] || [ -z "$ttrip" ] || [ "$logged" -ge "$ttrip" ] ||
        why+="the device logged its reset at $logged, before the trip at $ttrip; "
    grep -qF "\"device_event\":{\"kind\":\"Reset\",\"time\":$logged}" <<<"$json" ||
        why+="the device's latest event as read at connect is not its reset at $logged: $json; "
    [ -z "$why" ] && pass reset-loop || fail reset-loop "${why%; }"
    # The trip of the boot before: what it saw before the relay reset it, and since.
    why=
    if [ -f "$S/reset-trip-why" ]; then
        why=$(cat "$S/reset-trip-why")
    else
        why+="the boot before was reset before its trip was checked; "
    fi
    [ -n "$ttrip" ] && [ "$late" = 0 ] || why+="$late keep-alives reached the device after the trip at ${ttrip:-?}; "
    [ -z "$why" ] && pass reset-trip || fail reset-trip "${why%; }"
}

# Fail-safe: a mistake in the health configuration at boot still leaves the device fed, with a
# line at alert priority in the journal; a kill -9 after a trip does not cancel the trip.
scenario_failsafe_typo() {
    started failsafe-typo
    local unit why= t0
    unit=$(unit_of "$SA")
    systemctl stop "$unit"
    printf '[defaults]\ninterval = "2s"\ntimeout = 5\n' >/etc/kelp6ctl/health.toml
    t0=$(now)
    systemctl start "$unit"
    wait_for 20 got_keepalives A "$t0" 1 || why+="device not fed with a mistake in health.toml ($(prop "$SA" ActiveState), status $(prop "$SA" ExecMainStatus)); "
    # The mistake is "timeout = 5" (a number where a duration is wanted), line 3: the alert
    # names the file and that line, so the admin finds it.
    wait_for 10 journal_has "$unit" "$t0" "/etc/kelp6ctl/health.toml:3:[0-9]*: timeout" alert ||
        why+="no line at alert priority naming /etc/kelp6ctl/health.toml:3 in the journal ($(journalctl -q -u "$unit" --since "@${t0%.*}" -p alert -o cat --no-pager | tr '\n' '|')); "
    [ -z "$why" ] && pass failsafe-typo || fail failsafe-typo "${why%; }"
}

scenario_failsafe_kill9() {
    started failsafe-kill9
    local unit why= t0 tkill pid
    unit=$(unit_of "$SA")
    systemctl stop "$unit"
    rm -f /run/kelp6-app/heartbeat
    # A check that fails at once, tripping two intervals later (after the feeder's first
    # keep-alives, so a restarted feeder that forgot the trip shows).
    cat >/etc/kelp6ctl/health.toml <<'TOML'
[defaults]
interval = "2s"
fail_after = 3
startup_grace = "0s"

[[check]]
name = "app-heartbeat"
type = "file"
path = "/run/kelp6-app/heartbeat"
max_age = "4s"
TOML
    t0=$(now)
    systemctl start "$unit"
    wait_for 30 journal_has "$unit" "$t0" "Stopping the feeding" emerg || why+="no trip in 30 s; "
    pid=$(prop "$SA" MainPID)
    kill -9 "$pid"
    tkill=$(now)
    newpid() { local p; p=$(prop "$SA" MainPID); [ "$p" != 0 ] && [ "$p" != "$pid" ]; }
    wait_for 20 newpid || why+="not restarted after kill -9; "
    # The restarted feeder is on its device and says it withholds: the silence below is its
    # choice, not a feeder that never got going.
    local npid
    npid=$(prop "$SA" MainPID)
    wait_for 20 link_up_since "$SA" "$tkill" || why+="the restarted feeder's link is not up: $(unit_log "$unit"); "
    withholds() { journalctl -q -u "$unit" "_PID=$npid" -o cat --no-pager 2>/dev/null | grep -q "Withholding"; }
    wait_for 10 withholds || why+="the restarted feeder (pid $npid) does not say it is withholding: $(unit_log "$unit"); "
    # Two keep-alive periods: none may come from the restarted feeder (which would feed at once).
    wait_for 10 got_keepalives A "$tkill" 1 &&
        why+="the restarted feeder fed the device $(calc "$(first_keepalive_after A "$tkill") - $tkill") s after the kill -9; "
    [ -z "$why" ] && pass failsafe-kill9 || fail failsafe-kill9 "${why%; }"
}

boot2() {
    start_after_boot || return
    scenario_reset_after_boot
    scenario_failsafe_typo
    scenario_failsafe_kill9
    scenario_remove
}

# The relay did not reset the machine: the fail-safe scenarios still run, in this boot.
boot2_checks_without_reset() {
    systemctl stop "$(unit_of "$SA")"
    scenario_failsafe_typo
    scenario_failsafe_kill9
}
