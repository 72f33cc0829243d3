"""The parts of the real-stack test: node_exporter and Prometheus started on 127.0.0.1, the
shipped rules with their times shortened, the feeders against the simulator, and waits on what
Prometheus's HTTP API says. Every wait has a deadline; nothing waits on a sleep alone."""
import calendar
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "packaging", "prometheus", "kelp6.rules.yml")
NODE_EXPORTER = "prometheus-node-exporter"
PERIOD = 2  # scrape and evaluation, seconds

# The alerts that blame the device (or its link) for a silence.
DEVICE_ALERTS = {"Kelp6NoKeepAliveAnswer", "Kelp6NoKeepAliveAnswerYet", "Kelp6LinkDown"}

# The shortened copy of the rules. `for:` durations, by what they are in the shipped file:
FOR = {"1m": "4s", "2m": "6s", "5m": "6s"}
# Limits, each (alert, shipped text, text in the copy); each must be found in its rule:
# a keep-alive answer 10 s old instead of 60 s (keep-alives come every 500 ms here), a file
# 45 s old instead of 120 s (the feeder rewrites it at least every 30 s, as it ships), and a
# temperature limit the simulator's 23.4 °C is over.
OBSERVE_DEVICE_SECONDS = 10
STALE_SECONDS = 45
STALE = "time() - kelp6_metrics_written_timestamp_seconds > "
LIMITS = [
    ("Kelp6NoKeepAliveAnswer", "kelp6_last_answer_timestamp_seconds > 60)",
     f"kelp6_last_answer_timestamp_seconds > {OBSERVE_DEVICE_SECONDS})"),
    ("Kelp6FeederStale", STALE + "120", STALE + str(STALE_SECONDS)),
    ("Kelp6LinkDown", STALE + "120", STALE + str(STALE_SECONDS)),
    ("Kelp6NoKeepAliveAnswerYet", STALE + "120", STALE + str(STALE_SECONDS)),
    ("Kelp6HealthCheckFailing", STALE + "120", STALE + str(STALE_SECONDS)),
    ("Kelp6TemperatureHigh", STALE + "120", STALE + str(STALE_SECONDS)),
    ("Kelp6TemperatureHigh", "kelp6_temperature_celsius > 60", "kelp6_temperature_celsius > 20"),
]


class Failure(AssertionError):
    pass


def fail(why):
    raise Failure(why)


def missing_tools(build):
    tools = ["prometheus", NODE_EXPORTER, "promtool"]
    missing = [t for t in tools if not shutil.which(t)]
    missing += [p for p in (os.path.join(build, "kelp6ctl"), os.path.join(build, "kelp6-sim"))
                if not os.access(p, os.X_OK)]
    return missing


def shortened_rules(text):
    """The rules with FOR and LIMITS applied; a change that finds nothing to change fails."""
    blocks = re.split(r"(?m)^(?=      - alert: )", text)
    for alert, old, new in LIMITS:
        hits = [i for i, b in enumerate(blocks) if b.startswith(f"      - alert: {alert}\n")]
        if len(hits) != 1 or blocks[hits[0]].count(old) != 1:
            raise RuntimeError(f"rules copy: {old!r} not found once in {alert}")
        blocks[hits[0]] = blocks[hits[0]].replace(old, new)
    out = "".join(blocks)

    def shorter(m):
        if m.group(2) not in FOR:
            raise RuntimeError(f"rules copy: no shorter time for 'for: {m.group(2)}'")
        return m.group(1) + FOR[m.group(2)]
    return re.sub(r"(?m)^(\s+for: )(\S+)$", shorter, out)


def parse_time(text):
    """Unix time of Prometheus's RFC 3339 UTC time."""
    m = re.match(r"(\d+-\d+-\d+T\d+:\d+:\d+)(\.\d+)?Z$", text)
    if not m:
        raise RuntimeError(f"unexpected time {text!r}")
    return calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")) + float(
        m.group(2) or 0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env():
    env = dict(os.environ)
    for k in ("JOURNAL_STREAM", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
        env.pop(k, None)
    return env


def tail(path, n=12, width=300):
    try:
        with open(path, errors="replace") as f:
            return "".join(line if len(line) <= width else line[:width] + "...\n"
                           for line in f.readlines()[-n:])
    except OSError as e:
        return f"({e})"


class Touch:
    """An application's heartbeat: the file touched twice a second until stop()."""

    def __init__(self, path):
        self.path = path
        self._stop = threading.Event()
        open(path, "a").close()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.5):
            try:
                os.utime(self.path)
            except OSError:  # the scenario's folder is gone
                return

    def stop(self):
        self._stop.set()
        self._thread.join()


class Feeder:
    """kelp6-sim on a pseudo-terminal behind a link, and `kelp6ctl run` feeding it into the
    scenario's textfile folder."""

    def __init__(self, st, sc, name, config=None, extra=()):
        self.link = sc.file(f"ttyKELP-{name}")
        self.log = sc.file(f"feeder-{name}.log")
        self.metrics = os.path.join(sc.textdir, f"kelp6-{name}.prom")
        sc.feeders.append(self)
        self.proc = None
        with open(sc.file(f"sim-{name}.log"), "w") as err:
            self.sim = subprocess.Popen([st.sim, "--link", self.link], stdout=subprocess.PIPE,
                                        stderr=err, text=True)
        if not self.sim.stdout.readline():
            fail(f"kelp6-sim {name} did not start")
        args = [st.ctl, "run", "--port", self.link, "--metrics-file", self.metrics,
                "--state-dir", sc.file(f"state-{name}"), "--keep-alive-ms", "500",
                "--time-sync-ms", "1000"]
        if config:
            args += ["--config", config]
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(args + list(extra), stdout=log, stderr=log,
                                         env=clean_env())

    def kill(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(10)

    def stop(self):
        """SIGTERM, as systemctl stop sends; the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(15)

    def close(self):
        for p in (self.proc, self.sim):
            if p and p.poll() is None:
                p.kill()
                p.wait()


class Scenario:
    def __init__(self, stack, name, labelled):
        self.st = stack
        self.name = name
        self.labelled = labelled
        self.folder = os.path.join(stack.tmp, name)
        self.textdir = os.path.join(self.folder, "textfile")
        os.makedirs(self.textdir)
        self.port = free_port()
        self.feeders = []
        self.seen = set()  # every alert of this scenario seen pending or firing
        self.exporter_log = self.file("node_exporter.log")
        with open(self.exporter_log, "w") as log:
            self.exporter = subprocess.Popen(
                [NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                 f"--collector.textfile.directory={self.textdir}",
                 f"--web.listen-address=127.0.0.1:{self.port}"], stdout=log, stderr=log)

    def file(self, name):
        return os.path.join(self.folder, name)

    def health_config(self, beat, max_age="2s", fail_after=3):
        path = self.file(f"health-{len(self.feeders)}.toml")
        with open(path, "w") as f:
            f.write('[defaults]\ninterval = "1s"\ntimeout = "1s"\n'
                    f'fail_after = {fail_after}\nstartup_grace = "0s"\n\n'
                    '[[check]]\nname = "app-heartbeat"\ntype = "file"\n'
                    f'path = "{beat}"\nmax_age = "{max_age}"\n')
        return path

    # What Prometheus says.
    def alerts(self):
        got = [a for a in self.st.api("alerts")["alerts"]
               if a["labels"].get("scenario") == self.name]
        self.seen |= {a["labels"]["alertname"] for a in got}
        return got

    def query(self, expr):
        return self.st.api("query", query=expr)["result"]

    def wait(self, what, timeout, probe):
        deadline = time.monotonic() + timeout
        while True:
            self.alerts()  # so that whatever fires meanwhile is seen
            got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                fail(f"waited {timeout} s in vain for {what}")
            time.sleep(0.5)

    def wait_query(self, expr, timeout, what):
        return self.wait(what, timeout, lambda: self.query(expr))

    def wait_alert(self, name, timeout, **labels):
        def firing():
            for a in self.alerts():
                if (a["labels"]["alertname"] == name and a["state"] == "firing" and
                        all(a["labels"].get(k) == v for k, v in labels.items())):
                    return a
            return None
        return self.wait(f"{name} {labels or ''} firing", timeout, firing)

    def wait_gone(self, name, timeout):
        self.wait(f"end of {name}", timeout,
                  lambda: not any(a["labels"]["alertname"] == name for a in self.alerts()))

    def watch(self, seconds):
        """The alerts seen pending or firing within the next `seconds`."""
        before, self.seen = self.seen, set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.alerts()
            time.sleep(0.5)
        got, self.seen = self.seen, before | self.seen
        return got

    def watch_until(self, expr, timeout, what, extra):
        """Waits for `expr`, then watches `extra` seconds more (so the rules were evaluated
        on what it shows); the alerts seen meanwhile."""
        before, self.seen = self.seen, set()
        self.wait_query(expr, timeout, what)
        self.watch(extra)
        got, self.seen = self.seen, before | self.seen
        return got

    def settle(self):
        """Waits for every feeder's first answer, then for the rules to run on it, so that what
        a start shows for a moment (no file yet, a link up before its first answer) is over;
        forgets the alerts seen so far."""
        self.wait_query(f'count(kelp6_last_answer_timestamp_seconds{{scenario="{self.name}"}}) '
                        f'== {len(self.feeders)}', 40, "every feeder's first answer")
        self.st.wait_evaluated(time.time())
        self.alerts()
        self.seen.clear()

    @staticmethod
    def active_at(alert):
        return parse_time(alert["activeAt"])

    def diagnostics(self):
        out = [f"alerts seen: {sorted(self.seen)}"]
        try:
            out.append("alerts now: " + json.dumps(
                [(a["labels"], a["state"]) for a in self.alerts()]))
        except Exception as e:  # Prometheus itself gone
            out.append(f"alerts now: ({e})")
        for f in self.feeders:
            out.append(f"--- {os.path.basename(f.log)}:\n{tail(f.log)}")
            out.append(f"--- {os.path.basename(f.metrics)}:\n{tail(f.metrics, 40)}")
        out.append(f"--- node_exporter:\n{tail(self.exporter_log, 2)}")
        return "\n".join(out)

    def close(self):
        for f in self.feeders:
            f.close()


class Stack:
    def __init__(self, build, labelled, unlabelled):
        self.ctl = os.path.join(build, "kelp6ctl")
        self.sim = os.path.join(build, "kelp6-sim")
        self.tmp = tempfile.mkdtemp(prefix="kelp6-stack-")
        self.prometheus = None
        self.scenarios = {}
        try:
            for name in labelled:
                self.scenarios[name] = Scenario(self, name, True)
            for name in unlabelled:
                self.scenarios[name] = Scenario(self, name, False)
            self._start_prometheus()
        except BaseException:
            self.close()
            raise

    def _start_prometheus(self):
        with open(RULES) as f:
            rules = shortened_rules(f.read())
        with open(os.path.join(self.tmp, "kelp6.rules.yml"), "w") as f:
            f.write(rules)
        targets = "".join(
            f"      - targets: ['127.0.0.1:{s.port}']\n"
            f"        labels: {{scenario: {s.name}"
            + (", kelp6: expected" if s.labelled else "") + "}\n"
            for s in self.scenarios.values())
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {PERIOD}s\n  evaluation_interval: {PERIOD}s\n"
                    "rule_files: [kelp6.rules.yml]\n"
                    f"scrape_configs:\n  - job_name: node\n    static_configs:\n{targets}")
        check = subprocess.run(["promtool", "check", "config", config], capture_output=True,
                               text=True)
        if check.returncode != 0:
            raise RuntimeError(f"promtool check config: {check.stdout}{check.stderr}")
        self.port = free_port()
        self.log = os.path.join(self.tmp, "prometheus.log")
        with open(self.log, "w") as log:
            self.prometheus = subprocess.Popen(
                ["prometheus", f"--config.file={config}",
                 f"--storage.tsdb.path={os.path.join(self.tmp, 'data')}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdout=log, stderr=log, cwd=self.tmp)
        deadline = time.monotonic() + 60
        want = len(self.scenarios)
        while True:
            try:
                up = self.api("query", query='count(up{job="node"} == 1)')["result"]
                if up and int(up[0]["value"][1]) == want:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline or self.prometheus.poll() is not None:
                raise RuntimeError(f"Prometheus did not scrape {want} node_exporters within "
                                   f"60 s:\n{tail(self.log)}")
            time.sleep(0.5)

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise RuntimeError(f"{path}: {body}")
        return body["data"]

    def wait_evaluated(self, after):
        """Until the rules were evaluated after the Unix time `after`."""
        deadline = time.monotonic() + 20
        while True:
            groups = self.api("rules")["groups"]
            if groups and all(parse_time(g["lastEvaluation"]) > after for g in groups):
                return
            if time.monotonic() > deadline:
                fail("the rules were not evaluated within 20 s")
            time.sleep(0.2)

    def scenario(self, name):
        return self.scenarios[name]

    def close(self):
        for s in self.scenarios.values():
            s.close()
        for p in [self.prometheus] + [s.exporter for s in self.scenarios.values()]:
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if os.environ.get("KELP6_KEEP_STACK"):
            print(f"real-stack-test: kept {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
