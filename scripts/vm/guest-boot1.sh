# The first boot's scenarios (sourced by guest-run).

scenario_install() {
    started install
    # A KELP-6 plugged in before the package is there: the package's udev rule must reach it.
    gadget_bind ga dummy_udc.0
    wait_for 20 has_acm "$SA" || { fail install "no /dev/ttyACM for the gadget $SA"; return 1; }
    install_packages "$S"/debs/kelp6-sim_*.deb || { fail install "kelp6-sim: $(tail -n 3 "$RUN/dpkg.log")"; return 1; }
    # A's relay only logs its Reset until the trip at the end of this boot: the watchdog scenario
    # hangs A's feeder for longer than the relay's time.
    sim_start A ga --log-file "$RUN/device-A-boot1.log" --relay-after 20
    sim_start B gb
    install_packages "$S"/debs/kelp6ctl_*.deb || { fail install "kelp6ctl: $(tail -n 3 "$RUN/dpkg.log")"; return 1; }
    local why=
    local graphical
    graphical=$(dpkg-query -W -f '${Package} ${Status}\n' | awk '$NF == "installed" { print $1 }' |
        grep -E '^(libqt6|libgl1|libglx|libgles|libegl|libwayland|libx11|libxcb)' | tr '\n' ' ')
    [ -z "$graphical" ] || why+="graphical packages installed: $graphical; "
    [ "$(getent passwd kelp6ctl | cut -d: -f7)" = /usr/sbin/nologin ] || why+="no kelp6ctl system user; "
    udevadm settle -t 10 || true
    local acm props
    acm=$(acm_of "$SA")
    props=$(udevadm info -q property -n "$acm")
    grep -qx 'ID_MM_DEVICE_IGNORE=1' <<<"$props" || why+="udev did not apply ID_MM_DEVICE_IGNORE to $acm; "
    grep -q '^CURRENT_TAGS=.*:uaccess:' <<<"$props" || why+="udev did not tag $acm uaccess; "
    systemctl start "$(unit_of "$SA")" || why+="$(unit_of "$SA") did not start: $(unit_log "$(unit_of "$SA")"); "
    local exposure
    exposure=$(systemd-analyze security --no-pager "$(unit_of "$SA")" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    holds "${exposure:-99} <= 1.0" || why+="exposure of the running unit ${exposure:-unknown}, above 1.0; "
    # The unit lets its unprivileged user lock the feeder's code in memory.
    local pid locked
    pid=$(systemctl show -p MainPID --value "$(unit_of "$SA")")
    locked=$(awk '/^VmLck:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ "${locked:-0}" -gt 0 ] || why+="the feeder's memory is not locked (VmLck ${locked:-unknown} kB): $(unit_log "$(unit_of "$SA")"); "
    log "install: exposure $exposure, locked ${locked:-?} kB, udev: $(grep -E '^(CURRENT_TAGS|ID_MM_DEVICE_IGNORE)=' <<<"$props" | tr '\n' ' ')"
    [ -z "$why" ] && pass install || fail install "${why%; }"
}

# remove (the first machine's last scenario, beside the second machine's reboot): the packages'
# maintainer scripts under a running systemd. Removing kelp6ctl stops a running, enabled feeder
# (its device gets Stop timer) and disables it, and keeps the admin's configuration; purging takes
# the configuration and the feeders' state, and leaves the system user (as Debian keeps system
# users). Installed again, no feeder is enabled.
scenario_remove() {
    started remove
    local unit why= t0 links left pkgs=kelp6ctl
    dpkg -s kelp6ctl >/dev/null 2>&1 || { fail remove "kelp6ctl is not installed"; return 1; }
    dpkg -s kelp6-monitor >/dev/null 2>&1 && pkgs="kelp6-monitor kelp6ctl"
    unit=$(unit_of "$SB")
    gadget_plug gb
    wait_for 20 has_acm "$SB" || { fail remove "no /dev/ttyACM for $SB"; return 1; }
    sim_start B gb
    systemctl enable --quiet --now "$unit" || why+="$unit did not start: $(unit_log "$unit"); "
    wait_for 20 link_up "$SB" || why+="$SB not connected; "
    echo "# changed by the admin" >>/etc/kelp6ctl/health.toml
    t0=$(now)
    dpkg -r $pkgs >"$RUN/dpkg.log" 2>&1 || why+="dpkg -r: $(tail -n 3 "$RUN/dpkg.log" | tr '\n' ' '); "
    systemctl is-active -q "$unit" && why+="$unit still running after the remove; "
    got_command B "$t0" S || why+="no Stop timer (S) reached device B as the package went; "
    links=$(ls /etc/systemd/system/*.wants/kelp6ctl* 2>/dev/null | tr '\n' ' ')
    [ -z "$links" ] || why+="still enabled after the remove: $links; "
    grep -q "changed by the admin" /etc/kelp6ctl/health.toml 2>/dev/null || why+="the remove took the configuration; "
    # The state folder is the shared folder's here: the purge gets the machine's own.
    umount /var/lib/kelp6ctl
    dpkg -P $pkgs >>"$RUN/dpkg.log" 2>&1 || why+="dpkg -P: $(tail -n 3 "$RUN/dpkg.log" | tr '\n' ' '); "
    left=$(ls -d /etc/kelp6ctl /var/lib/kelp6ctl /run/kelp6ctl /usr/share/doc/kelp6ctl 2>/dev/null | tr '\n' ' ')
    [ -z "$left" ] || why+="the purge left $left; "
    getent passwd kelp6ctl >/dev/null || why+="the purge removed the system user; "
    mkdir -p /var/lib/kelp6ctl && mount --bind "$S/state" /var/lib/kelp6ctl
    systemctl stop kelp6-sim-B
    install_packages "$S"/debs/kelp6ctl_*.deb || why+="installed again: $(tail -n 3 "$RUN/dpkg.log" | tr '\n' ' '); "
    [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ] && why+="$unit enabled again after the purge and install; "
    log "remove: Stop timer $(calc "$(commands_after B "$t0" S | head -n 1) - $t0") s after dpkg -r"
    [ -z "$why" ] && pass remove || fail remove "${why%; }"
}

# Each instance feeds its own device: a keep-alive every 5 s on each, and stopping one feeder
# leaves the other device fed and its own unfed.
scenario_two_devices() {
    started two-devices
    gadget_bind gb dummy_udc.1
    wait_for 20 has_acm "$SB" || { fail two-devices "no /dev/ttyACM for $SB"; return 1; }
    systemctl start "$(unit_of "$SB")"
    local t0 why=
    t0=$(now)
    wait_for 20 link_up "$SA" || why+="$SA not connected; "
    wait_for 20 link_up "$SB" || why+="$SB not connected; "
    wait_for 15 got_keepalives A "$t0" 2 || why+="device A got $(keepalives_after A "$t0") keep-alives in 15 s; "
    wait_for 15 got_keepalives B "$t0" 2 || why+="device B got $(keepalives_after B "$t0") keep-alives in 15 s; "
    local gaps
    gaps=$(awk -v t="$t0" '$2 == "keep-alive" && $1 > t { if (p) printf "%.1f ", $1 - p; p = $1 }' "$(trace_of A)")
    for g in $gaps; do holds "$g >= 4.0 && $g <= 6.0" || why+="device A: keep-alives $gaps s apart; "; done
    grep -q "serial=\"$SB\"" "$(metrics_of "$SA")" && why+="$SB in $SA's metrics; "
    for sn in "$SA" "$SB"; do
        [ -f "/var/lib/kelp6ctl/$sn/reset-reason.json" ] || why+="no state in /var/lib/kelp6ctl/$sn; "
    done
    systemctl stop "$(unit_of "$SB")"
    local t1
    t1=$(now)
    # One whole keep-alive period: A is fed in it, B is not.
    wait_for 10 got_keepalives A "$t1" 1 || why+="device A unfed while B's feeder was stopped; "
    wait_for "$(calc "$t1 + 5.5 - $(now)")" false
    [ "$(keepalives_after B "$(calc "$t1 + 0.5")")" = 0 ] || why+="device B fed with its feeder stopped; "
    systemctl start "$(unit_of "$SB")"
    wait_for 20 link_up "$SB" || why+="$SB not back; "
    [ -z "$why" ] && pass two-devices || fail two-devices "${why%; }"
}

# Unplugged for longer than WatchdogSec: systemd's watchdog leaves the waiting feeder alone;
# plugged in again, the feeder is back on the device within 2 s of udev's add event, and feeds it.
scenario_unplug() {
    started unplug
    local unit why= t0
    unit=$(unit_of "$SB")
    gadget_unbind gb
    t0=$(now)
    wait_for 15 status_has "$SB" "Waiting" || why+="status after the unplug: $(prop "$SB" StatusText); "
    # The unplug lasts WatchdogSec and 5 s more, whatever happens meanwhile: a feeder that stopped
    # pinging systemd when its device went would have been killed by then.
    local wsec
    wsec=$(systemctl show -p WatchdogUSec --value "$unit")
    wsec=${wsec%s}
    [[ $wsec =~ ^[0-9]+$ ]] || wsec=60 # "1min 30s" and the like: long enough for any
    # A's scenarios meanwhile.
    scenario_polkit
    scenario_bus_attack
    wait_for "$(calc "$t0 + $wsec + 5 - $(now)")" test "$(prop "$SB" NRestarts)" != 0
    [ "$(prop "$SB" NRestarts)" = 0 ] || why+="restarted while unplugged (NRestarts=$(prop "$SB" NRestarts)); "
    [ "$(prop "$SB" ActiveState)" = active ] || why+="$unit $(prop "$SB" ActiveState); "
    status_has "$SB" "Waiting" || why+="status after $((wsec + 5)) s: $(prop "$SB" StatusText); "
    link_up "$SB" && why+="its metrics say the link is up while unplugged; "
    # udev's events, each stamped with the time it came.
    { udevadm monitor --udev --subsystem-match=tty 2>/dev/null & echo $! >"$RUN/udev-monitor.pid"; wait; } |
        while read -r line; do echo "$EPOCHREALTIME $line"; done >"$RUN/udev-unplug.log" &
    wait_for 5 grep -q "monitor will print" "$RUN/udev-unplug.log"
    local tplug tadd tk tup
    tplug=$(now)
    gadget_bind gb dummy_udc.1
    wait_for 15 grep -q ' add .*/ttyACM' "$RUN/udev-unplug.log" || why+="no udev add event; "
    wait_for 15 link_up "$SB"
    tup=$(now)
    tadd=$(grep -m 1 ' add .*/ttyACM' "$RUN/udev-unplug.log" | cut -d' ' -f1)
    # The first keep-alive since the replug. Its time is counted from the add event as stamped
    # here, which reaches this script through a pipe and a shell loop and so may come after the
    # feeder already saw the event and fed: a keep-alive before the stamp counts as at once, not
    # as missing (looking only after the stamp would then find the next one, a period later).
    wait_for 15 got_keepalives B "$tplug" 1
    tk=$(first_keepalive_after B "$tplug")
    kill "$(cat "$RUN/udev-monitor.pid")" 2>/dev/null
    if [ -n "$tadd" ] && [ -n "$tk" ]; then
        # The feeder is back when its metrics say the link is up; it feeds as its session starts.
        local back ka
        back=$(calc "$tup - $tadd")
        ka=$(calc "$tk - $tadd")
        note unplug "after udev's add event as stamped here, the link up again in $back s, the first keep-alive in $ka s"
        holds "$back <= 2.0" || why+="the feeder's link came up $back s after udev's add event; "
        holds "$ka <= 2.0" || why+="the first keep-alive came $ka s after udev's add event, not within 2 s; "
    else
        why+="no keep-alive after the replug; "
    fi
    [ -z "$why" ] && pass unplug || fail unplug "${why%; }"
}

# The feeder owns its device on the system bus, inside its sandbox, and the real polkit decides:
# root's command goes through it beside its feeding, an unprivileged user with no session reads
# the temperature through it too, and that user's reset test is refused and never reaches the
# device. No terminal on the user's standard input: nobody could be asked for a password.
scenario_polkit() {
    started polkit
    local why= name t0 out rc
    name=$(kelp6ctl status --json 2>"$RUN/status.err" | grep -F "\"serial\":\"$SA\"" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
    [ "$name" = "org.kelp6.Feeder.SKELP6_2dVM_2d0001" ] ||
        why+="kelp6ctl status does not show $SA's feeder on the bus (name '${name}'; $(tr '\n' ' ' <"$RUN/status.err")$(unit_log "$(unit_of "$SA")")); "
    t0=$(now)
    out=$(kelp6ctl temperature --serial "$SA" --json 2>&1) || why+="root's temperature through the feeder failed: $out; "
    grep -q '"report":"T"' <<<"$out" || why+="root's temperature printed '$out'; "
    # The command reached the device: the same trace that must not show alice's reset test.
    wait_for 5 got_command A "$t0" T || why+="device A got no temperature command (T) after $t0; "
    systemd-sysusers --inline "u alice - \"An unprivileged user\"" >/dev/null
    t0=$(now)
    out=$(runuser -u alice -- kelp6ctl temperature --serial "$SA" --json 2>&1 </dev/null) ||
        why+="alice's temperature through the feeder failed: $out; "
    grep -q '"report":"T"' <<<"$out" || why+="alice's temperature printed '$out'; "
    wait_for 5 got_command A "$t0" T || why+="device A got no temperature command (T) from alice after $t0; "
    rc=0
    out=$(runuser -u alice -- kelp6ctl reset-test --serial "$SA" 2>&1 </dev/null) || rc=$?
    [ "$rc" = 6 ] || why+="alice's reset test exited $rc, not 6 (refused): $out; "
    grep -q "refused" <<<"$out" || why+="alice's reset test said '$out'; "
    awk -v t="$t0" '$1 > t && $2 == "command" && $3 == "R"' "$(trace_of A)" | grep -q . &&
        why+="device A got alice's reset test; "
    log "polkit: $name; alice: $out"
    [ -z "$why" ] && pass polkit || fail polkit "${why%; }"
}

# The names swap: each instance follows its serial number.
# A login of USER (a session of logind's, with no seat, as over SSH) and a terminal in it running
# COMMAND, with the authentication agent that kelp6ctl starts on one (pkttyagent, for the
# session): tty_start NAME USER COMMAND starts it, its screen in /tmp/tty-NAME.log and its
# keyboard the fifo /tmp/tty-NAME.in; tty_type NAME TEXT types a line once a password is asked.
declare -A TTY_PID=()
tty_start() {
    rm -f "/tmp/tty-$1.in" "/tmp/tty-$1.log"
    mkfifo -m 0600 "/tmp/tty-$1.in"
    : >"/tmp/tty-$1.log"
    chown "$2" "/tmp/tty-$1.log"
    # The fifo stays open for writing (fd 8 of a sleeper) so that the terminal never sees an end.
    sleep infinity >"/tmp/tty-$1.in" &
    TTY_PID[$1.keys]=$!
    runuser -l "$2" -s /bin/bash -c "script -qfec '$3' /tmp/tty-$1.log" <"/tmp/tty-$1.in" >/dev/null 2>&1 &
    TTY_PID[$1]=$!
}
tty_type() {
    wait_for 20 grep -q "Password" "/tmp/tty-$1.log" || return 1
    echo "$2" >"/tmp/tty-$1.in"
}
tty_end() { # tty_end NAME: its command's exit status, or 124 after 20 s
    local rc=124 pid=${TTY_PID[$1]}
    wait_for 20 eval "! kill -0 $pid 2>/dev/null" && { wait "$pid"; rc=$?; }
    kill "$pid" "${TTY_PID[$1.keys]}" 2>/dev/null
    return $rc
}

# bus-attack: an unprivileged user (alice, logged in with no seat) fills the feeder with reset
# tests whose authentications never end (the agent of each asks for a password nobody types):
# the ninth is turned away (exit 9), root still reads at once, and the device is fed all along
# and gets no reset test. An administrator (in group sudo), logged in the same way as over SSH,
# reads without a password and authenticates through the agent for a reinit, which reaches the
# device; a user with no session at all reads too (the polkit scenario).
scenario_bus_attack() {
    started bus-attack
    local why= t0 t1 k rc out took
    # An administrator, whom polkit asks alice's agents to authenticate as (with none, polkit
    # refuses at once).
    systemd-sysusers --inline "u kelp6adm - \"An administrator\" /tmp" >/dev/null
    usermod -a -G sudo kelp6adm
    echo 'kelp6adm:kelp6-vm-pass' | chpasswd
    t0=$(now)
    # One login after the other, each left waiting at its agent's prompt.
    for k in 1 2 3 4 5 6 7 8; do
        tty_start "alice-$k" alice "kelp6ctl reset-test --serial $SA"
        wait_for 30 grep -q "Password" "/tmp/tty-alice-$k.log" ||
            { why+="alice's verb $k shows no password prompt: $(tr -d '\r' <"/tmp/tty-alice-$k.log" | tr '\n' '|'); sessions: $(loginctl list-sessions --no-legend 2>&1 | tr '\n' '|'); polkit: $(journalctl -q -u polkit -n 12 -o cat --no-pager 2>&1 | tr '\n' '|'); "; break; }
    done
    rc=0
    out=$(runuser -u alice -- kelp6ctl reset-test --serial "$SA" 2>&1 </dev/null) || rc=$?
    [ "$rc" = 9 ] || why+="alice's ninth waiting call exited $rc, not 9 (limited): $out; "
    t1=$(now)
    out=$(kelp6ctl temperature --serial "$SA" 2>&1) || why+="root's temperature failed while alice's calls wait: $out; "
    took=$(calc "$(now) - $t1")
    holds "$took <= 3" || why+="root's temperature took $took s while alice's calls wait; "
    wait_for 10 got_keepalives A "$(now)" 1 || why+="device A unfed while alice's calls wait; "
    for k in 1 2 3 4 5 6 7 8; do kill "${TTY_PID[alice-$k]}" "${TTY_PID[alice-$k.keys]}" 2>/dev/null; done
    pkill -u alice kelp6ctl 2>/dev/null
    got_command A "$t0" R && why+="device A got one of alice's reset tests; "
    note bus-attack "root's temperature answered in $took s with alice's 8 calls waiting at their agents"

    # The administrator: a read needs no password; a reinit asks one through the agent.
    out=$(runuser -u kelp6adm -- kelp6ctl temperature --serial "$SA" 2>&1 </dev/null) ||
        why+="the administrator's temperature (no session) failed: $out; "
    t1=$(now)
    tty_start adm kelp6adm "kelp6ctl reinit --serial $SA"
    tty_type adm kelp6-vm-pass || why+="no password prompt for the administrator's reinit: $(tr -d '\r' <"/tmp/tty-adm.log" | tail -n 3 | tr '\n' ' '); "
    rc=0
    tty_end adm || rc=$?
    [ "$rc" = 0 ] || why+="the administrator's reinit exited $rc: $(tr -d '\r' <"/tmp/tty-adm.log" | tail -n 3 | tr '\n' ' '); "
    wait_for 5 got_command A "$t1" E || why+="device A got no reinit (E) from the administrator; "
    log "bus-attack: the administrator's terminal: $(tr -d '\r' <"/tmp/tty-adm.log" | tr '\n' '|')"
    [ -z "$why" ] && pass bus-attack || fail bus-attack "${why%; }"
}

scenario_renumbering() {
    started renumbering
    local a0 b0 a1 b1 why= t0
    a0=$(acm_of "$SA")
    b0=$(acm_of "$SB")
    gadget_unbind ga
    gadget_unbind gb
    wait_for 15 no_acm "$SA"
    wait_for 15 no_acm "$SB"
    gadget_bind gb dummy_udc.0 # B first: it takes the lowest free name
    wait_for 15 has_acm "$SB"
    gadget_bind ga dummy_udc.1
    wait_for 15 has_acm "$SA"
    t0=$(now)
    a1=$(acm_of "$SA")
    b1=$(acm_of "$SB")
    log "renumbering: $SA $a0 -> $a1, $SB $b0 -> $b1"
    [ "$a1" = "$b0" ] && [ "$b1" = "$a0" ] || why+="names did not swap ($SA $a0 -> $a1, $SB $b0 -> $b1); "
    wait_for 15 link_up_on "$SA" "$a1" || why+="$SA's feeder not on $a1; "
    wait_for 15 link_up_on "$SB" "$b1" || why+="$SB's feeder not on $b1; "
    wait_for 15 got_keepalives A "$t0" 1 || why+="device A not fed after the swap; "
    wait_for 15 got_keepalives B "$t0" 1 || why+="device B not fed after the swap; "
    [ -z "$why" ] && pass renumbering || fail renumbering "${why%; }"
}

# A feeder whose main loop hangs (stopped) is killed by systemd's watchdog and restarted. Device
# A's relay only logs meanwhile (the hang is longer than its time).
scenario_watchdog() {
    started watchdog
    local unit pid n0 t0 why=
    unit=$(unit_of "$SA")
    pid=$(prop "$SA" MainPID)
    n0=$(prop "$SA" NRestarts)
    kill -STOP "$pid"
    t0=$(now)
    # The hung feeder's last ping to systemd's watchdog (none can follow): the timeout is due
    # WatchdogSec after it, not sooner and not much later.
    local ping
    ping=$(systemctl show -p WatchdogTimestampMonotonic --value "$unit")
    newpid() { local p; p=$(prop "$SA" MainPID); [ "$p" != 0 ] && [ "$p" != "$pid" ]; }
    wait_for 60 newpid || why+="not restarted within 60 s; "
    local tw mw
    tw=$(journal_time "$unit" "$t0" "Watchdog timeout")
    # The same line on the monotonic clock, which the ping's time is on.
    mw=$(journalctl -q -u "$unit" --since "@${t0%.*}" -o short-monotonic --no-pager 2>/dev/null |
        grep -m 1 "Watchdog timeout" | sed 's/^\[ *\([0-9.]*\)\].*/\1/')
    if [ -n "$tw" ] && [ -n "$mw" ] && [ "${ping:-0}" -gt 0 ]; then
        local after_ping
        after_ping=$(calc "$mw - $ping / 1000000")
        log "watchdog: timeout $(calc "$tw - $t0") s after the hang, $after_ping s after the last ping"
        holds "$tw - $t0 <= 31" || why+="watchdog fired $(calc "$tw - $t0") s after the hang (WatchdogSec=30); "
        holds "$after_ping >= 29.5 && $after_ping <= 31" ||
            why+="watchdog fired $after_ping s after the feeder's last ping, not WatchdogSec=30; "
    else
        why+="no watchdog timeout in the journal, or no ping before the hang (WatchdogTimestampMonotonic=${ping:-}); "
    fi
    [ "$(prop "$SA" NRestarts)" = $((n0 + 1)) ] || why+="NRestarts $n0 -> $(prop "$SA" NRestarts); "
    wait_for 20 got_keepalives A "$t0" 1 || why+="device A not fed after the restart; "
    [ -z "$why" ] && pass watchdog || fail watchdog "${why%; }"
}

# A file health check whose heartbeat stops trips inside the sandbox; the keep-alives stop; the
# KELP-6's relay resets the machine. The boot after the reset checks the rest.
scenario_reset_trip() {
    started reset-trip
    # From here on nothing on this machine holds to a tight bound: the host starts the second.
    : >"$S/second-may-start"
    local unit why=
    unit=$(unit_of "$SA")
    systemctl stop "$(unit_of "$SB")"
    mkdir -p /run/kelp6-app
    touch /run/kelp6-app/heartbeat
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
    # From here A's relay resets the machine, and its event log outlives the reset.
    sim_start A ga --log-file "$S/device-A.log" --relay-after 20 --relay-command 'echo b >/proc/sysrq-trigger'
    systemctl restart "$unit"
    wait_for 20 link_up "$SA" || why+="$SA not connected with the health check; "
    cat /proc/sys/kernel/random/boot_id >"$S/boot1-id"
    echo 2 >"$S/phase"
    sync
    local t0 ttrip
    t0=$(now)
    # The application's heartbeat beats for a while, then stops.
    for _ in 1 2 3 4; do touch /run/kelp6-app/heartbeat; sleep 1; done
    # The reason is written first, then the keep-alives stop: its time is the trip's.
    wait_for 30 tripped "$SA" || { fail reset-trip "no trip in 30 s: $(unit_log "$unit")"; return 1; }
    ttrip=$(reason_field "$SA" time)
    echo "$ttrip" >"$S/trip-time"
    sync
    log "reset-trip: tripped at $ttrip; waiting for the KELP-6's relay to reset the machine"
    [ "$(reason_field "$SA" check)" = app-heartbeat ] || why+="reset-reason.json names $(reason_field "$SA" check); "
    wait_for 5 journal_has "$unit" "$t0" "Stopping the feeding" emerg || why+="no trip at emergency priority in the journal; "
    # Judged by the boot after the reset, with what follows from the device's trace (not one
    # keep-alive after the trip): the relay may well reset this machine before more is seen.
    printf '%s' "$why" >"$S/reset-trip-why"
    sync
    sleep 60 # the relay fires 20 s after the last keep-alive; this boot should end meanwhile
    fail reset-loop "the KELP-6's relay did not reset the machine within 60 s: $(journalctl -q -u kelp6-sim-A -n 3 --no-pager | tr '\n' ' ')"
    return 1
}

boot1() {
    scenario_install || return
    scenario_two_devices
    scenario_unplug
    scenario_renumbering
    scenario_stop # and restart and watchdog on A meanwhile
    # Without a reset the boot-2 scenarios run here, in this boot.
    scenario_reset_trip || { echo 1 >"$S/phase"; boot2_checks_without_reset; }
}
