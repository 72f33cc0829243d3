# Helpers for the test bed's scenarios, sourced by scripts/vm/guest-run inside the guest.
# The shared folder /mnt/share holds the packages, these scripts, the results and what must
# outlive a reset: the feeders' state folder and each KELP-6's event log.
S=/mnt/share
RESULTS=$S/results
RUN=/run/kelp6-vm
CFG=/sys/kernel/config/usb_gadget
SA=KELP6-VM-0001 # the two KELP-6 by their USB serial numbers
SB=KELP6-VM-0002
mkdir -p "$RUN"

log() { echo "vm-guest: $*" >&2; }
now() { echo "$EPOCHREALTIME"; }
# The serial console, which the host keeps in console.log: the one way out of a machine whose
# shared folder hangs (after a wake from sleep) or that is about to be reset.
console() { echo "$*" >/dev/ttyS0; }
# Results go to the shared folder, or with REPORT_CONSOLE set to the console, each line
# "kelp6-vm-result: ..." (the host collects them). A scenario that called "started NAME" gets a
# "TIME NAME SECONDS" line besides.
REPORT_CONSOLE=
declare -A STARTED=()
started() { STARTED[$1]=$(now); }
report() {
    if [ -n "$REPORT_CONSOLE" ]; then
        console "kelp6-vm-result: $1"
        log "$1"
    else
        echo "$1" | tee -a "$RESULTS"
        sync
    fi
}
took() { [ -z "${STARTED[$1]:-}" ] || report "TIME $1 $(calc "$(now) - ${STARTED[$1]}") s"; }
pass() { report "PASS $1"; took "$1"; }
fail() { report "FAIL $1: $2"; took "$1"; }
note() { report "NOTE $1: $2"; } # a figure worth seeing in the bed's output
# Float arithmetic and comparisons: calc 'a - b', holds 'a <= b'.
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
holds() { awk "BEGIN { exit !($1) }"; }

# wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false after SECONDS without.
wait_for() {
    local end
    end=$(calc "$(now) + $1")
    shift
    until "$@"; do
        holds "$(now) > $end" && return 1
        sleep 0.2
    done
}

# The KELP-6 gadgets: USB 0483:a26a with a serial number and one serial (acm) function.
gadget_make() { # gadget_make NAME SERIAL
    local g=$CFG/$1
    mkdir -p "$g/strings/0x409" "$g/configs/c.1" "$g/functions/acm.usb0"
    echo 0x0483 >"$g/idVendor"
    echo 0xa26a >"$g/idProduct"
    echo "$2" >"$g/strings/0x409/serialnumber"
    echo "KELP-6" >"$g/strings/0x409/product"
    echo "KELP" >"$g/strings/0x409/manufacturer"
    ln -sf "$g/functions/acm.usb0" "$g/configs/c.1/"
}
gadget_tty() { echo "/dev/ttyGS$(cat "$CFG/$1/functions/acm.usb0/port_num")"; }
gadget_bind() { echo "$2" >"$CFG/$1/UDC"; } # plug in: gadget_bind NAME dummy_udc.N
gadget_unbind() { echo "" >"$CFG/$1/UDC"; } # unplug
gadget_plug() { # plugged in already, or now into the first free port
    local u
    [ -z "$(cat "$CFG/$1/UDC")" ] || return 0
    for u in dummy_udc.0 dummy_udc.1; do
        grep -qx "$u" "$CFG"/*/UDC 2>/dev/null || { gadget_bind "$1" "$u"; return; }
    done
    return 1
}
# The host-side port of the KELP-6 with serial number SN, as udev knows it; empty if none.
acm_of() {
    local t
    for t in /sys/class/tty/ttyACM*; do
        [ -e "$t" ] || continue
        udevadm info -q property -n "/dev/${t##*/}" 2>/dev/null | grep -qx "ID_SERIAL_SHORT=$1" &&
            echo "/dev/${t##*/}"
    done
}
has_acm() { [ -n "$(acm_of "$1")" ]; }
no_acm() { [ -z "$(acm_of "$1")" ]; }

# The simulated device behind a gadget: kelp6-sim on its ttyGS, tracing each message it gets.
# Its trace lives in the shared folder, one per boot, so that the boot after a reset can read
# what the device got before it.
BOOT=1 # guest-run counts the boots
# SIM_PROPS: more properties of its unit (systemd-run -p ...). TRACES: where the traces go.
SIM_PROPS=()
TRACES=$S
sim_start() { # sim_start NAME GADGET [kelp6-sim options...]
    local name=$1 tty
    tty=$(gadget_tty "$2")
    shift 2
    systemctl stop "kelp6-sim-$name" 2>/dev/null || true
    systemctl reset-failed "kelp6-sim-$name" 2>/dev/null || true
    systemd-run --quiet --unit="kelp6-sim-$name" -p StandardOutput="append:$(trace_of "$name")" \
        "${SIM_PROPS[@]}" /usr/bin/kelp6-sim --tty "$tty" --trace "$@"
}
trace_of() { echo "$TRACES/sim-$1-boot${2:-$BOOT}.trace"; } # trace_of NAME [BOOT]
# The Reset events in a device's log (--log-file) logged at or after Unix time T.
resets_since() {
    [ -f "$1" ] || { echo 0; return; }
    awk -v t="$2" '$2 == "Reset" && $1 >= int(t) { n++ } END { print n + 0 }' "$1"
}
reset_logged() { [ "$(resets_since "$@")" != 0 ]; } # reset_logged LOGFILE T
# The last keep-alive device NAME received at or before time T.
last_keepalive_before() { awk -v t="$2" '$2 == "keep-alive" && $1 <= t { l = $1 } END { print l }' "$(trace_of "$1")"; }
# Keep-alives device NAME received after time T (Unix seconds): their count, the first one's time.
keepalives_after() { awk -v t="$2" '$2 == "keep-alive" && $1 > t { n++ } END { print n + 0 }' "$(trace_of "$1" "${3:-}")"; }
# Commands (one letter) device NAME received after time T, one time a line.
commands_after() { awk -v t="$2" -v c="$3" '$2 == "command" && $3 == c && $1 > t { print $1 }' "$(trace_of "$1" "${4:-}")"; } # NAME T LETTER [BOOT]
got_command() { [ -n "$(commands_after "$@")" ]; }
first_keepalive_after() { awk -v t="$2" '$2 == "keep-alive" && $1 > t { print $1; exit }' "$(trace_of "$1")"; }
got_keepalives() { [ "$(keepalives_after "$1" "$2")" -ge "$3" ]; } # got_keepalives NAME T N

# The reset reason a feeder wrote: a field of it (numbers and strings alike).
reason_field() { # reason_field SERIAL FIELD
    sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" "/var/lib/kelp6ctl/$1/reset-reason.json" 2>/dev/null
}
tripped() { [ "$(reason_field "$1" reason)" = "check failed" ]; }
unit_of() { echo "kelp6ctl@$1.service"; }
prop() { systemctl show -p "$2" --value "$(unit_of "$1")"; } # prop SERIAL PROPERTY
metrics_of() { echo "/run/kelp6ctl/kelp6-$1.prom"; }
link_up() { grep -q "^kelp6_link_up{.*serial=\"$1\".*} 1$" "$(metrics_of "$1")" 2>/dev/null; }
link_up_on() { # link_up_on SERIAL PORT
    grep -q "^kelp6_link_up{.*port=\"$2\".*} 1$" "$(metrics_of "$1")" 2>/dev/null && link_up "$1"
}
# The link is up in metrics written after time T (by a feeder running since, not an older one).
link_up_since() { # link_up_since SERIAL T
    link_up "$1" && holds "$(awk '/^kelp6_metrics_written_timestamp_seconds/ { print $2 }' "$(metrics_of "$1")") > $2"
}
status_has() { prop "$1" StatusText | grep -qF "$2"; }
# The Unix time of the first journal line of UNIT since T matching PATTERN, at PRIORITY or above.
journal_time() { # journal_time UNIT T PATTERN [PRIORITY]
    journalctl -q -u "$1" --since "@${2%.*}" ${4:+-p "$4"} -o short-unix --no-pager 2>/dev/null |
        grep -m 1 -- "$3" | cut -d' ' -f1
}
journal_has() { [ -n "$(journal_time "$@")" ]; }

install_packages() { # dpkg -i: the dependencies are in the image, the archive is not
    dpkg -i "$@" >"$RUN/dpkg.log" 2>&1
}
# The last lines a unit logged, on one line: for a failure's why.
unit_log() { journalctl -q -u "$1" -n "${2:-4}" -o cat --no-pager 2>/dev/null | tr '\n' '|'; }
