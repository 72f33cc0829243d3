# Planned stops, reboots and sleep: the feeder stops its KELP-6's timer ('S') before it goes, so
# that the relay does not reset a machine that is only restarting a service, rebooting or asleep;
# a machine whose feeder tripped is still reset (sourced by guest-run).
RELAY_MARK="kelp6-vm: relay fired at"
# A script in /run (no quoting through systemd's command lines): relay_script NAME [reset]
# prints the path of one that marks the relay's firing on the console, then, with "reset",
# resets the machine two seconds later (time for the console to take what comes at the wake).
relay_script() {
    local f=$RUN/relay-$1
    {
        echo '#!/bin/sh'
        echo "echo \"$RELAY_MARK \$(date +%s.%N)\" >/dev/ttyS0"
        [ "${2:-}" != reset ] || printf 'sleep 2\necho b >/proc/sysrq-trigger\n'
    } >"$f"
    chmod +x "$f"
    echo "$f"
}
# A copy of UNIT's journal on the console, each line "kelp6-vm-journal: ...", from a unit
# that stays to the end of a shutdown. It copies from the moment the tap was asked for, not from
# whenever its journalctl is ready to follow: a line logged while that starts is copied too.
journal_tap() { # journal_tap TAP-NAME UNIT
    local since
    since=$(date +%s.%N)
    printf '#!/bin/sh\njournalctl -q -f --since @%s -u %s -o short-unix | sed -u "s/^/kelp6-vm-journal: /" >/dev/ttyS0\n' "$since" "$2" >"$RUN/$1"
    chmod +x "$RUN/$1"
    systemd-run --quiet --unit="kelp6-vm-$1" -p DefaultDependencies=no -p IgnoreOnIsolate=yes "$RUN/$1" ||
        log "journal_tap: the tap $1 did not start"
    systemctl is-active -q "kelp6-vm-$1" || log "journal_tap: the tap $1 is $(systemctl is-active "kelp6-vm-$1")"
}

# stop: systemctl stop sends Stop timer, which the device confirms, and the relay stays quiet
# for twice its time. Device B's relay (20 s) only logs its Reset in the device's log, so that a
# feeder that does not disarm fails this scenario without resetting the machine under the rest
# of this boot; the restart and watchdog scenarios run against A meanwhile.
scenario_stop() {
    started stop
    local unit why= t0 t ts
    unit=$(unit_of "$SB")
    sim_start B gb --relay-after 20 --log-file "$RUN/device-B.log"
    t=$(now)
    # A keep-alive after the sim's start arms its relay: the silence below is the disarm's.
    wait_for 15 got_keepalives B "$t" 1 || why+="device B unfed before the stop: its relay is not armed; "
    t0=$(now)
    systemctl stop "$unit"
    wait_for 5 got_command B "$t0" S || why+="no Stop timer (S) reached device B; "
    ts=$(commands_after B "$t0" S | head -n 1)
    journal_has "$unit" "$t0" "Stopped the KELP-6's timer: this machine is no longer guarded" notice ||
        why+="the feeder did not log the device's confirmation: $(unit_log "$unit"); "
    # A's scenarios run while B's relay would be counting.
    scenario_restart
    scenario_watchdog
    wait_for "$(calc "$t0 + 40 - $(now)")" reset_logged "$RUN/device-B.log" "$t0" &&
        why+="device B logged a Reset at its time $(awk '$2 == "Reset" { t = $1 } END { print t }' "$RUN/device-B.log"), $(calc "$(awk '$2 == "Reset" { t = $1 } END { print t }' "$RUN/device-B.log") - $t0") s after the stop; "
    [ -z "$ts" ] || [ "$(keepalives_after B "$ts")" = 0 ] || why+="device B got keep-alives after the Stop timer; "
    log "stop: Stop timer ${ts:+$(calc "$ts - $t0") s }after systemctl stop${ts:- not seen}; no Reset for $(calc "$(now) - $t0") s"
    [ -z "$why" ] && pass stop || fail stop "${why%; }"
}

# restart: systemctl restart disarms and feeds again at once: the gap between the keep-alives
# before and after is far below the relay's 20 s, and A's relay logs no Reset.
scenario_restart() {
    started restart
    local unit why= t0 last first ts gap split
    unit=$(unit_of "$SA")
    t0=$(now)
    systemctl restart "$unit"
    wait_for 20 got_keepalives A "$t0" 1
    ts=$(commands_after A "$t0" S | head -n 1)
    [ -n "$ts" ] || why+="no Stop timer (S) reached device A at the restart; "
    # The old feeder feeds until its Stop timer, which on a busy machine may come seconds after
    # systemctl restart; the new feeder's first keep-alive is the first after it.
    split=${ts:-$t0}
    wait_for 20 got_keepalives A "$split" 1 || why+="device A not fed after the restart; "
    last=$(last_keepalive_before A "$split")
    first=$(first_keepalive_after A "$split")
    if [ -n "$last" ] && [ -n "$first" ]; then
        gap=$(calc "$first - $last")
        note restart "keep-alives $gap s apart across the restart (the last $(calc "$split - $last") s before the Stop timer, the first $(calc "$first - $t0") s after systemctl restart)"
        holds "$gap < 20" || why+="keep-alives $gap s apart across the restart: the relay's 20 s ran out; "
    else
        why+="no keep-alive before ($last) or after ($first) the restart; "
    fi
    reset_logged "$RUN/device-A-boot1.log" "$t0" && why+="device A logged a Reset; "
    [ -z "$why" ] && pass restart || fail restart "${why%; }"
}

# reboot, first part (the second machine's first boot, beside the first machine's last): a
# service that takes 25 s to stop, longer than the relay's 20 s, and systemctl reboot. The feeder of device B, whose relay resets the
# machine, feeds until that service has stopped, then stops the timer. The device's sim and a
# copy of the feeder's journal on the console stay until the very end of the shutdown; the
# host tells the planned reboot ("reboot: Restarting system") from the relay's reset ("sysrq:
# Resetting") on the console, and the next boot checks the rest.
scenario_reboot_begin() {
    started reboot
    local unit why= t
    unit=$(unit_of "$SB")
    systemctl stop "$(unit_of "$SA")" kelp6-sim-A
    # Health checks off: the kill -9 scenario's failing check must not trip B.
    printf '[defaults]\ninterval = "5s"\n' >/etc/kelp6ctl/health.toml
    gadget_plug gb
    wait_for 20 has_acm "$SB" || { fail reboot "no /dev/ttyACM for $SB"; return 1; }
    SIM_PROPS=(-p DefaultDependencies=no -p IgnoreOnIsolate=yes)
    sim_start B gb --log-file "$S/device-B.log" --relay-after 20 --relay-command "$(relay_script B reset)"
    SIM_PROPS=()
    journal_tap journal-tap "$unit"
    t=$(now)
    systemctl start "$unit"
    wait_for 20 link_up "$SB" || why+="$SB not connected; "
    wait_for 10 got_keepalives B "$t" 1 || why+="device B not fed: its relay not armed; "
    cat >"$RUN/slow-stop" <<'SH'
#!/bin/sh
echo "kelp6-vm: slow service stopping at $(date +%s.%N)" >/dev/ttyS0
sleep 25
echo "kelp6-vm: slow service stopped at $(date +%s.%N)" >/dev/ttyS0
SH
    chmod +x "$RUN/slow-stop"
    cat >/run/systemd/system/kelp6-vm-slow.service <<UNIT
[Unit]
Description=A service that takes 25 s to stop
[Service]
ExecStart=/bin/sleep infinity
ExecStop=$RUN/slow-stop
TimeoutStopSec=90
UNIT
    systemctl daemon-reload
    systemctl start kelp6-vm-slow.service || why+="the slow service did not start; "
    [ -z "$why" ] || { fail reboot "${why%; }"; return 1; }
    echo 3 >"$S/phase"
    echo "${STARTED[reboot]}" >"$S/reboot-started"
    now >"$S/reboot-requested"
    sync
    console "kelp6-vm: reboot requested at $(cat "$S/reboot-requested")"
    systemctl reboot --no-block
    # The shutdown ends this script; if it did not come, say so.
    sleep 300
    fail reboot "no reboot within 300 s of systemctl reboot"
}

# reboot, second part, in the next boot: the reboot was the planned one, the feeder fed while the
# slow service stopped and stopped the timer after it, the device logged no Reset, and
# kelp6ctl last-reset names the planned reboot.
scenario_reboot_after() {
    STARTED[reboot]=$(cat "$S/reboot-started" 2>/dev/null)
    local unit why= con treq t1 t2 n ts ended text t
    unit=$(unit_of "$SB")
    con=$S/console-boot$((BOOT - 1)).log
    treq=$(cat "$S/reboot-requested" 2>/dev/null)
    ended=$(sed -n "s/^$((BOOT - 1)) //p" "$S/boot-ends" 2>/dev/null)
    [ "$ended" = planned-reboot ] || why+="the boot before ended as '${ended:-unknown}', not a planned reboot; "
    grep -q "$RELAY_MARK" "$con" 2>/dev/null && why+="device B's relay fired: $(grep -m 1 "$RELAY_MARK" "$con"); "
    t1=$(sed -n 's/^kelp6-vm: slow service stopping at \([0-9.]*\).*/\1/p' "$con" | head -n 1)
    t2=$(sed -n 's/^kelp6-vm: slow service stopped at \([0-9.]*\).*/\1/p' "$con" | head -n 1)
    if [ -n "$t1" ] && [ -n "$t2" ]; then
        # Fed while the service it guards stopped: a keep-alive every 5 s of its 25 s.
        n=$(awk -v a="$t1" -v b="$t2" '$2 == "keep-alive" && $1 > a && $1 < b { n++ } END { print n + 0 }' "$(trace_of B $((BOOT - 1)))")
        [ "$n" -ge 4 ] || why+="device B got $n keep-alives while the slow service stopped ($(calc "$t2 - $t1") s); "
        ts=$(awk -v t="$t2" '$2 == "command" && $3 == "S" && $1 > t { print $1; exit }' "$(trace_of B $((BOOT - 1)))")
        if [ -n "$ts" ]; then
            note reboot "the feeder stopped the timer $(calc "$ts - $t2") s after the slow service stopped, $(calc "$ts - $treq") s after systemctl reboot"
        else
            why+="no Stop timer (S) reached device B after the slow service stopped; "
        fi
    else
        why+="the slow service's stop is not on the console (${t1:-no start}, ${t2:-no end}); "
    fi
    [ "$(resets_since "$S/device-B.log" "${treq:-0}")" = 0 ] || why+="device B logged a Reset: $(tail -n 1 "$S/device-B.log"); "
    grep -q "^kelp6-vm-journal: .*shutting down" "$con" || why+="the feeder did not log the shutdown coming; "
    grep -q "^kelp6-vm-journal: .*Stopped the KELP-6's timer" "$con" || why+="the feeder did not log the device's confirmation of Stop timer; "
    gadget_plug gb
    wait_for 20 has_acm "$SB" || why+="no /dev/ttyACM for $SB; "
    sim_start B gb --log-file "$S/device-B.log"
    t=$(now)
    systemctl start "$unit"
    wait_for 20 link_up "$SB" || why+="$SB not connected after the reboot; "
    text=$(kelp6ctl last-reset --state-dir "/var/lib/kelp6ctl/$SB" 2>&1)
    log "reboot: last-reset: $text"
    # "planned", and not one cut short by a reset ("... that did not complete").
    grep -qi "planned" <<<"$text" && ! grep -qi "did not complete" <<<"$text" ||
        why+="last-reset does not name a completed planned reboot: $(tr '\n' ' ' <<<"$text"); "
    systemctl stop "$unit" kelp6-sim-B
    gadget_unbind gb # the window's scenario plugs B in first
    [ -z "$why" ] && pass reboot || fail reboot "${why%; }"
}

# The time at which the machine woke, as the first tick of a loop ticking every 0.1 s that
# follows a gap of over 5 s: it goes to RUN/woke and to the console.
ticker_start() {
    rm -f "$RUN/woke" "$RUN/slept"
    (
        e=$EPOCHREALTIME
        last=${e/./}
        while :; do
            e=$EPOCHREALTIME
            t=${e/./}
            if ((t - last > 5000000)); then
                echo "$last" >"$RUN/slept"
                echo "$e" >"$RUN/woke"
                echo "kelp6-vm: awake at $e after $(((t - last) / 1000000)) s" >/dev/ttyS0
            fi
            last=$t
            sleep 0.1
        done
    ) &
    TICKER=$!
}

# Off the shared folder from here on, which hangs after a wake: the feeders' state folder, the
# sims' traces and logs, the results (on the console).
leave_share() {
    REPORT_CONSOLE=1
    TRACES=$RUN
    systemctl stop "$(unit_of "$SA")" "$(unit_of "$SB")" kelp6-sim-A kelp6-sim-B 2>/dev/null
    umount /var/lib/kelp6ctl
    rm -rf /var/lib/kelp6ctl/*
    printf '[defaults]\ninterval = "5s"\n' >/etc/kelp6ctl/health.toml
    gadget_plug ga
    wait_for 20 has_acm "$SA"
}

# suspend: the feeder stops the timer before the machine sleeps (40 s, twice the relay's
# 20 s, counted by the device), and at the wake feeds at once and sets the device's clock.
scenario_suspend() {
    started suspend
    local unit why= t0 t tw tslept ts tk sync
    unit=$(unit_of "$SA")
    sim_start A ga --log-file "$RUN/device-A.log" --relay-after 20 --relay-command "$(relay_script A)"
    journal_tap journal-tap-suspend "$unit"
    t=$(now)
    systemctl start "$unit"
    wait_for 20 link_up "$SA" || why+="$SA not connected; "
    wait_for 10 got_keepalives A "$t" 1 || why+="device A not fed before the sleep: its relay not armed; "
    ticker_start
    t0=$(now)
    console "kelp6-vm: suspend: suspending at $t0"
    rtcwake -m no -s 40 >/dev/null || why+="rtcwake could not set the alarm; "
    systemctl suspend --no-block
    wait_for 150 test -s "$RUN/woke" || why+="no sleep and wake within 150 s; "
    tw=$(cat "$RUN/woke" 2>/dev/null)
    tslept=$(cat "$RUN/slept" 2>/dev/null | sed 's/\(......\)$/.\1/')
    if [ -n "$tw" ]; then
        ts=$(commands_after A "$t0" S | head -n 1)
        [ -n "$ts" ] && holds "$ts <= $tslept" ||
            why+="no Stop timer (S) reached device A before the sleep (S at ${ts:-none}, asleep from $tslept); "
        journal_has "$unit" "$t0" "Going to sleep: stopped the KELP-6's timer" ||
            why+="the feeder did not log the timer stopped for the sleep; "
        # The ticker may thaw late: what the device got first after the ticker's last tick (the
        # USB reset's hang-up, the feeder's reconnect) may come before the ticker's wake, and is
        # then the wake's time.
        local tdev
        tdev=$(awk -v t="$tslept" '$1 ~ /^[0-9.]+$/ && $1 > t { print $1; exit }' "$(trace_of A)")
        if [ -n "$tdev" ] && holds "$tdev < $tw"; then
            log "suspend: the device saw the wake at $tdev, $(calc "$tw - $tdev") s before the ticker"
            tw=$tdev
        fi
        wait_for 5 got_keepalives A "$tw" 1
        tk=$(first_keepalive_after A "$tw")
        if [ -n "$tk" ]; then
            holds "$tk - $tw <= 2" || why+="the first keep-alive came $(calc "$tk - $tw") s after the wake, not within 2 s; "
        else
            why+="no keep-alive within 5 s of the wake; "
        fi
        # A time sync soon after the wake, carrying the time it was sent (the device's clock
        # stood still while the machine slept).
        wait_for 5 test -n "$(awk -v t="$tw" '$2 == "time-sync" && $1 > t' "$(trace_of A)")"
        sync=$(awk -v t="$tw" '$2 == "time-sync" && $1 > t { print $1, $3; exit }' "$(trace_of A)")
        if [ -n "$sync" ]; then
            holds "${sync% *} - $tw <= 3" || why+="the first time sync came $(calc "${sync% *} - $tw") s after the wake; "
            holds "${sync#* } >= int(${sync% *}) - 1 && ${sync#* } <= ${sync% *} + 1" ||
                why+="the time sync after the wake says ${sync#* }, sent at ${sync% *}; "
        else
            why+="no time sync within 5 s of the wake; "
        fi
        wait_for 5 journal_has "$unit" "$t0" "Awake: feeding the KELP-6 again" || why+="the feeder did not log the wake; "
        wait_for 5 reset_logged "$RUN/device-A.log" "$t0" && why+="device A logged a Reset: $(tail -n 1 "$RUN/device-A.log"); "
        note suspend "asleep $(calc "$tw - $tslept") s; Stop timer $(calc "${ts:-$t0} - $t0") s after the request; first keep-alive $(calc "${tk:-$tw} - $tw") s and time sync $(calc "${sync% *} - $tw") s after the wake"
    fi
    kill "$TICKER" 2>/dev/null
    # What the device got around the sleep, for the console.
    awk -v t="$t0" '$1 > t - 6' "$(trace_of A)" | head -n 40 | sed 's/^/kelp6-vm: device A got: /' >/dev/ttyS0
    systemctl stop kelp6-vm-journal-tap-suspend
    [ -z "$why" ] && pass suspend || fail suspend "${why%; }"
}

# suspend-trip: a machine whose feeder tripped, put to sleep, is still reset: the feeder does
# not stop the timer, the device counts the time asleep, and its relay fires at the wake. This
# ends the machine: the host sees the relay's mark and the reset on the console and judges.
scenario_suspend_trip() {
    local unit why= t0 t tk
    unit=$(unit_of "$SA")
    systemctl stop "$unit"
    sim_start A ga --log-file "$RUN/device-A-trip.log" --relay-after 20 --relay-command "$(relay_script A-trip reset)"
    rm -f /run/kelp6-app/heartbeat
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
    journal_tap journal-tap-sleep "$unit"
    t=$(now)
    systemctl start "$unit"
    wait_for 10 got_keepalives A "$t" 1 || why+="device A not fed before the trip: its relay not armed; "
    wait_for 20 journal_has "$unit" "$t" "Stopping the feeding" emerg || why+="no trip; "
    tk=$(last_keepalive_before A "$(now)")
    [ -z "$why" ] || { fail suspend-trip "${why%; }"; echo o >/proc/sysrq-trigger; return 1; }
    ticker_start
    t0=$(now)
    console "kelp6-vm: suspend-trip: tripped, the last keep-alive at $tk; suspending at $t0"
    rtcwake -m no -s 25 >/dev/null # at most 5 s since the last keep-alive: the relay is due mid-sleep
    systemctl suspend --no-block
    wait_for 150 test -s "$RUN/woke" ||
        { fail suspend-trip "no sleep and wake within 150 s"; echo o >/proc/sysrq-trigger; return 1; }
    # The relay resets the machine now; if not, it is a failure.
    t=$(now)
    wait_for 30 false
    fail suspend-trip "the relay did not reset the machine within $(calc "$(now) - $t") s of the wake; S commands: $(commands_after A "$t0" S | tr '\n' ' ')"
    echo o >/proc/sysrq-trigger
}

boot3() {
    window_install || { fail reboot "reinstall: $(tail -n 3 "$RUN/dpkg.log")"; return 1; }
    scenario_reboot_after
    # The window's scenarios hold to a machine's bounds: the first machine's end before these
    # begin (the host says when).
    wait_for 900 test -e "$S/go" || log "no turn given by the host in 900 s: going on"
    scenario_window
    scenario_window_client
    # The host stops at the next end of this machine: the share is left now.
    echo done >"$S/done"
    sync
    leave_share
    scenario_suspend
    scenario_suspend_trip
}
