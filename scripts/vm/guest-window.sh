# The window's scenario, on the machine with the monitor's libraries and Xvfb (sourced by
# guest-run; the host boots that machine during the first one's last boot, and its scenarios
# begin once the first machine has ended).

WUSER=watcher # the person at the desktop: a plain user in dialout, as udev's rules give the port
WDISPLAY=:1
WOUT=$S/window-stdout.log # the monitor's standard output: its port listings
WERR=$S/window-stderr.log

# The window's title is exactly TITLE.
title_is() { DISPLAY=$WDISPLAY xdotool search --name "^$1\$" >/dev/null 2>&1; }
titles() { # every titled window, for a failure's why
    local w
    for w in $(DISPLAY=$WDISPLAY xdotool search --name . 2>/dev/null); do
        printf '"%s" ' "$(DISPLAY=$WDISPLAY xdotool getwindowname "$w" 2>/dev/null)"
    done
}
connected() { title_is 'Monitor KELP-6 \(connected\)'; }
# first_seen SECONDS COMMAND...: the time COMMAND first succeeds, tried again 50 ms after each
# failure with nothing else run between the tries (wait_for takes 0.2 s and a calculation), so
# that the time measured is the window's more than the poll's; nothing, and false, after SECONDS.
first_seen() {
    local end=$((${EPOCHREALTIME%.*} + $1))
    shift
    until "$@"; do
        ((${EPOCHREALTIME%.*} < end)) || return 1
        sleep 0.05
    done
    echo "$EPOCHREALTIME"
}
not_connected() { title_is 'Monitor KELP-6 \(not connected\)'; }
# The monitor lists the ports again on each of udev's tty events (the start-up scan and the
# rescan button aside, nothing else does): the listings after line N of its output.
listing_after() { tail -n "+$(($1 + 1))" "$WOUT" | grep -E '^(Found port: |No serial ports found!)'; }
relisted_without() { listing_after "$1" >/dev/null && ! listing_after "$1" | grep -qx "Found port: $2"; }
relisted_with() { listing_after "$1" | grep -qx "Found port: $2"; }

# The X server the window runs on, started once for both scenarios. Without -noreset it resets
# whenever its last client leaves (the first scenario's window, each xdotool between), and a
# window that connects during a reset fails to open the display.
xvfb_up() {
    systemctl is-active -q kelp6-xvfb ||
        systemd-run --quiet --unit=kelp6-xvfb -p User="$WUSER" \
            /usr/bin/Xvfb "$WDISPLAY" -nolisten tcp -noreset -screen 0 800x600x24
    wait_for 30 env DISPLAY="$WDISPLAY" xdotool getdisplaygeometry >/dev/null 2>&1
}

# kelp6-monitor under Xvfb, started with the serial number of device A saved and the name of the
# port device B has: it connects to A under its other name and leaves B alone. A unplugged, the
# title says "(not connected)"; plugged in again, "(connected)" within 2 s of udev's add event,
# and A is fed again, B still never. Each change of the window follows one of udev's events, which the
# monitor's own port listing shows it took.
# The packages, installed before the machine's turn comes (guest-run).
WINDOW_INSTALLED=
window_install() {
    install_packages "$S"/debs/kelp6ctl_*.deb "$S"/debs/kelp6-monitor_*.deb "$S"/debs/kelp6-sim_*.deb &&
        WINDOW_INSTALLED=1
}
scenario_window() {
    started window
    local why= t0
    [ -n "$WINDOW_INSTALLED" ] || { fail window "dpkg -i: $(tail -n 3 "$RUN/dpkg.log")"; return 1; }
    # B first, so that it takes the lowest name and A the other.
    gadget_bind gb dummy_udc.0
    wait_for 20 has_acm "$SB" || { fail window "no /dev/ttyACM for $SB"; return 1; }
    gadget_bind ga dummy_udc.1
    wait_for 20 has_acm "$SA" || { fail window "no /dev/ttyACM for $SA"; return 1; }
    local porta portb
    porta=$(acm_of "$SA")
    portb=$(acm_of "$SB")
    sim_start A ga
    sim_start B gb

    systemd-sysusers --inline "u $WUSER - \"KELP-6 desktop user\" /home/$WUSER" "m $WUSER dialout"
    local conf=/home/$WUSER/.config/org.kelp6.monitor
    mkdir -p "$conf"
    printf '[General]\nPort=%s\nPortSerial=%s\n' "$portb" "$SA" >"$conf/preferences.conf"
    chown -R "$WUSER:" "/home/$WUSER"
    xvfb_up || { fail window "Xvfb did not start: $(unit_log kelp6-xvfb)"; return 1; }
    t0=$(now)
    systemd-run --quiet --unit=kelp6-monitor -p User="$WUSER" -p WorkingDirectory="~" \
        -p StandardOutput="file:$WOUT" -p StandardError="file:$WERR" \
        -E DISPLAY="$WDISPLAY" -E QT_QPA_PLATFORM=xcb /usr/bin/kelp6-monitor
    wait_for 60 connected || why+="not connected at start: titles $(titles), stderr $(tail -n 3 "$WERR" | tr '\n' '|'); "
    log "window: connected $(calc "$(now) - $t0") s after the start; A on $porta, B on $portb"
    wait_for 15 got_keepalives A "$t0" 1 || why+="device A not fed by the window; "
    [ "$(keepalives_after B "$t0")" = 0 ] || why+="device B, on the saved port name, fed by the window; "
    [ -z "$why" ] || { fail window "${why%; }"; return 1; }

    # udev's events, each stamped with the time it came.
    { udevadm monitor --udev --subsystem-match=tty 2>/dev/null & echo $! >"$RUN/udev-window.pid"; wait; } |
        while read -r line; do echo "$EPOCHREALTIME $line"; done >"$RUN/udev-window.log" &
    wait_for 5 grep -q "monitor will print" "$RUN/udev-window.log"
    local n
    n=$(wc -l <"$WOUT")
    gadget_unbind ga
    wait_for 15 not_connected || why+="title after the unplug: $(titles); "
    wait_for 10 relisted_without "$n" "$porta" || why+="no port listing without $porta after udev's remove event; "
    local tadd tup= t1
    n=$(wc -l <"$WOUT")
    t1=$(now)
    gadget_bind ga dummy_udc.1
    wait_for 15 grep -q ' add .*/ttyACM' "$RUN/udev-window.log" || why+="no udev add event; "
    tup=$(first_seen 15 connected)
    tadd=$(grep -m 1 ' add .*/ttyACM' "$RUN/udev-window.log" | cut -d' ' -f1)
    kill "$(cat "$RUN/udev-window.pid")" 2>/dev/null
    if [ -n "$tup" ] && [ -n "$tadd" ]; then
        log "window: \"(connected)\" again $(calc "$tup - $tadd") s after udev's add event"
        holds "$tup - $tadd <= 2.0" || why+="\"(connected)\" came $(calc "$tup - $tadd") s after udev's add event; "
    else
        why+="title after the replug: $(titles); "
    fi
    porta=$(acm_of "$SA")
    wait_for 10 relisted_with "$n" "$porta" || why+="no port listing with $SA's port ${porta:-?} after udev's add event; "
    wait_for 15 got_keepalives A "$t1" 1 || why+="device A not fed after the replug; "
    [ "$(keepalives_after B "$t0")" = 0 ] || why+="device B, on the saved port name, fed after the replug; "
    systemctl stop kelp6-monitor
    [ -z "$why" ] && pass window || fail window "${why%; }"
}

# The window beside the feeder service: kelp6ctl@A owns device A and offers it on the system bus;
# the window, started with A's serial number saved, follows the feeder instead of opening the
# port: its title follows the feeder's link through an unplug and a replug, the feeder stays
# connected and feeds A all along, and when the feeder stops the window says "(not connected)".
scenario_window_client() {
    started window-client
    local why= t0 unit
    unit=$(unit_of "$SA")
    t0=$(now)
    systemctl start "$unit" || { fail window-client "$unit did not start: $(unit_log "$unit")"; return 1; }
    wait_for 30 link_up "$SA" || { fail window-client "the feeder did not connect: $(unit_log "$unit")"; return 1; }
    local on_bus=
    wait_for 15 eval 'kelp6ctl status --json 2>/dev/null | grep -q "\"serial\":\"$SA\",\"connected\":true"' && on_bus=1
    [ -n "$on_bus" ] || why+="the feeder is not on the bus: $(kelp6ctl status 2>&1 | tr '\n' '|'); "
    xvfb_up || { fail window-client "Xvfb did not start: $(unit_log kelp6-xvfb)"; return 1; }
    : >"$WERR"
    systemd-run --quiet --unit=kelp6-monitor-client -p User="$WUSER" -p WorkingDirectory="~" \
        -p StandardOutput="file:$WOUT" -p StandardError="file:$WERR" \
        -E DISPLAY="$WDISPLAY" -E QT_QPA_PLATFORM=xcb /usr/bin/kelp6-monitor
    wait_for 60 connected || why+="not connected through the feeder: titles $(titles), stderr $(tail -n 3 "$WERR" | tr '\n' '|'); "
    local t1
    t1=$(now)
    wait_for 15 got_keepalives A "$t1" 2 || why+="device A not fed while the window follows the feeder; "
    link_up "$SA" || why+="the feeder lost its device to the window; "
    gadget_unbind ga
    wait_for 15 not_connected || why+="title after the unplug: $(titles); "
    gadget_bind ga dummy_udc.1
    wait_for 30 connected || why+="title after the replug: $(titles); "
    wait_for 15 link_up "$SA" || why+="the feeder did not come back to A; "
    systemctl stop "$unit"
    wait_for 15 not_connected || why+="title once the feeder stopped: $(titles); "
    log "window-client: $(grep -c . "$WERR") lines on the window's standard error"
    systemctl stop kelp6-monitor-client kelp6-xvfb
    [ -z "$why" ] && pass window-client || fail window-client "${why%; }"
}
