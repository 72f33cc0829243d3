#!/usr/bin/env python3
"""The shipped alerting rules against the real stack, as an admin runs it.

Debian's prometheus-node-exporter (textfile collector only, one per scenario, each reading its
own folder where the feeders write) and Prometheus (2 s scrape and evaluation, 127.0.0.1 only,
a temporary data folder) load packaging/prometheus/kelp6.rules.yml. In a temporary copy only
the `for:` durations and the rules' time and temperature limits are shortened (stack_support.py
lists each change). The feeders are `kelp6ctl run` against `kelp6-sim`, and every verdict is
read through Prometheus's HTTP API. The scenarios run side by side, one scrape target each.

usage: real_stack_test.py [BUILD_DIR]     (default: build)
Prints PASS or FAIL per scenario and "N passed, M failed"; exit 0 when all passed, 1 when one
failed, 77 when the stack cannot run here (a tool missing).
"""
import os
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from stack_support import (DEVICE_ALERTS, OBSERVE_DEVICE_SECONDS, STALE_SECONDS, Feeder, Stack,
                           Touch, fail, missing_tools)


def all_well(st, sc):
    """A feeder with a passing health check: every figure there, and nothing fires, not even
    pending, for longer than any rule needs (a file growing stale included)."""
    beat = Touch(sc.file("heartbeat"))
    f = Feeder(st, sc, "A", config=sc.health_config(beat.path, max_age="30s"))
    sc.wait_query(f'kelp6_feeding{{scenario="{sc.name}",port="{f.link}"}} == 1', 40,
                  "the feeder's figures to reach Prometheus, with its port label")
    for expr in (f'kelp6_link_up{{scenario="{sc.name}"}} == 1',
                 f'kelp6_health_config_ok{{scenario="{sc.name}"}} == 1',
                 f'kelp6_metrics_written_timestamp_seconds{{scenario="{sc.name}"}}',
                 f'node_textfile_scrape_error{{scenario="{sc.name}"}} == 0'):
        sc.wait_query(expr, 10, expr)
    sc.settle()
    seen = sc.watch(STALE_SECONDS + 8)
    if seen:
        fail(f"alerts while all is well: {sorted(seen)}")
    beat.stop()


def trip(st, sc):
    """A file check whose heartbeat goes stale: the early warning, then the not-feeding alert,
    and no alert that blames the device while the feeder withholds keep-alives."""
    beat = Touch(sc.file("heartbeat"))
    f = Feeder(st, sc, "A", config=sc.health_config(beat.path, max_age="2s", fail_after=6))
    sc.wait_query(f'kelp6_feeding{{scenario="{sc.name}"}} == 1', 40, "the feeder feeding")
    sc.settle()
    beat.stop()  # the application wedges
    warning = sc.wait_alert("Kelp6HealthCheckFailing", 40, check="app-heartbeat")
    if warning["labels"].get("severity") != "critical":
        fail(f"the check-failing alert carries severity {warning['labels'].get('severity')!r}")
    tripped = sc.wait_alert("Kelp6NotFeeding", 40, port=f.link)
    if not sc.active_at(warning) < sc.active_at(tripped):
        fail("the check-failing alert did not come before the not-feeding alert")
    # The device gets nothing to answer: its last answer ages in the feeder's own file, which
    # the old rule read as a silent device. Watch until that is so, and a while longer.
    sc.watch_until(
        f'kelp6_metrics_written_timestamp_seconds{{scenario="{sc.name}"}} - on(port, serial) '
        f'kelp6_last_answer_timestamp_seconds{{scenario="{sc.name}"}} > 10',
        60, "the feeder's file to show a keep-alive answer over 10 s old (is it rewritten "
        "while it withholds keep-alives?)", extra=6)
    wrong = sc.seen & (DEVICE_ALERTS | {"Kelp6FeederStale"})
    if wrong:
        fail(f"pending or firing: {sorted(wrong)}")


def two_feeders(st, sc):
    """Two feeders writing into one folder, A trips: both seen, A not feeding, B feeding."""
    a = Feeder(st, sc, "A", config=sc.health_config(sc.file("never-there"), fail_after=2))
    b = Feeder(st, sc, "B", config=sc.health_config(Touch(sc.file("beat-b")).path,
                                                    max_age="30s"))
    sc.wait_query(f'kelp6_feeding{{scenario="{sc.name}",port="{a.link}"}} == 0', 40,
                  "feeder A seen not feeding")
    sc.wait_query(f'kelp6_feeding{{scenario="{sc.name}",port="{b.link}"}} == 1', 10,
                  "feeder B seen feeding")
    sc.wait_query(f'count(kelp6_link_up{{scenario="{sc.name}"}}) == 2', 10, "both links")
    sc.wait_query(f'node_textfile_scrape_error{{scenario="{sc.name}"}} == 0', 10,
                  "node_exporter reading both files cleanly")
    sc.wait_alert("Kelp6NotFeeding", 20, port=a.link)
    st.wait_evaluated(time.time() + 2)  # the rules ran again on both files
    ports = {x["labels"].get("port") for x in sc.alerts() if
             x["labels"]["alertname"] == "Kelp6NotFeeding"}
    if ports != {a.link}:
        fail(f"not-feeding alerts for {sorted(ports)}, expected only {a.link}")


def killed(st, sc):
    """kill -9: the liveness alert names the feeder; nothing blames the device."""
    f = Feeder(st, sc, "A")
    sc.wait_query(f'kelp6_link_up{{scenario="{sc.name}"}} == 1', 40, "the link up")
    sc.settle()
    f.kill(signal.SIGKILL)
    sc.wait_alert("Kelp6FeederStale", 90, port=f.link)  # named by its port
    sc.wait_query(f'time() - kelp6_last_answer_timestamp_seconds{{scenario="{sc.name}"}} > 10',
                  10, "the dead feeder's last answer over 10 s old")
    wrong = sc.seen & DEVICE_ALERTS
    if wrong:
        fail(f"a dead feeder blamed on the device: {sorted(wrong)}")


def clean_stop(st, sc):
    """A retired instance: kelp6ctl@B stopped for good beside A. Nothing fires."""
    Feeder(st, sc, "A")
    b = Feeder(st, sc, "B")
    sc.wait_query(f'count(kelp6_link_up{{scenario="{sc.name}"}} == 1) == 2', 40, "both links")
    sc.settle()
    status = b.stop()
    if status != 0:
        fail(f"kelp6ctl run exited {status} on SIGTERM")
    sc.wait_query(f'count(kelp6_link_up{{scenario="{sc.name}"}}) == 1', 20,
                  "the stopped feeder's series gone (its file removed)")
    seen = sc.watch(OBSERVE_DEVICE_SECONDS + 10)
    if seen:
        fail(f"alerts after a clean stop: {sorted(seen)}")


def temperature(st, sc):
    """Over the limit, then unplugged for good: the alert fires, then resolves."""
    f = Feeder(st, sc, "A", extra=["--poll-temperature", "1"])
    sc.wait_alert("Kelp6TemperatureHigh", 40, port=f.link)
    f.sim.terminate()  # the device goes, and stays gone
    sc.wait_query(f'kelp6_link_up{{scenario="{sc.name}"}} == 0', 20, "the link down")
    sc.wait_gone("Kelp6TemperatureHigh", 20)


def absent(st, sc):
    """No feeder at all on a host that should run one: the absence alert. The same on a host
    whose target is not labelled kelp6="expected" raises nothing."""
    sc.wait_alert("Kelp6FeederAbsent", 40)
    bare = st.scenario("bare")
    if any(x["labels"]["alertname"] == "Kelp6FeederAbsent" for x in bare.alerts()):
        fail("an absence alert for a host not labelled kelp6=\"expected\"")


SCENARIOS = [
    ("all well: nothing fires", all_well),
    ("a trip: not feeding, no device alert", trip),
    ("two feeders, one trips: that one is seen not feeding", two_feeders),
    ("kill -9: the liveness alert", killed),
    ("a clean stop: nothing", clean_stop),
    ("temperature over the limit, then an unplug: fires, then resolves", temperature),
    ("no feeder at all: the absence alert", absent),
]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    missing = missing_tools(build)
    if missing:
        print(f"real-stack-test: SKIPPED: missing {', '.join(missing)}")
        return 77
    started = time.monotonic()
    names = [f.__name__ for _, f in SCENARIOS]
    with Stack(build, names, unlabelled=["bare"]) as st:
        results = {}

        def run(title, fn):
            sc = st.scenario(fn.__name__)
            try:
                fn(st, sc)
                results[title] = None
            except Exception as e:  # a verdict, or the harness failing: both are a FAIL
                results[title] = f"{e}\n{sc.diagnostics()}"
            finally:
                sc.close()

        threads = [threading.Thread(target=run, args=s) for s in SCENARIOS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    passed = 0
    for title, _ in SCENARIOS:
        why = results.get(title, "did not finish")
        print(("PASS " if why is None else "FAIL ") + title)
        if why is not None:
            print("     " + why.replace("\n", "\n     "))
        passed += why is None
    print(f"real-stack-test: {time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {len(SCENARIOS) - passed} failed")
    return 0 if passed == len(SCENARIOS) else 1


if __name__ == "__main__":
    sys.exit(main())
