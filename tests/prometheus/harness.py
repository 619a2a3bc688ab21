"""Processes for the Prometheus tests: a certificate, free loopback ports,
the throw-away upstream, relay-server with -metrics, and relay-client.
Every wait is bounded."""
import os
import random
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


class Failure(Exception):
    pass


def free_port():
    """A loopback port free for both UDP and TCP, below the ephemeral range."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(200):
        port = random.randrange(10000, max(low, 10001))
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
                u.bind(("127.0.0.1", port))
                t.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise Failure("no free loopback port")


def wait(what, pred, seconds=20, proc=None, log=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.1)
    tail = Path(log).read_text(errors="replace")[-3000:] if log and Path(log).exists() else ""
    raise Failure(f"{what}: not within {seconds} s\n{tail}")


def get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.read().decode()
    except OSError:
        return None


class Processes:
    """Starts processes in a work folder and ends them all on exit."""

    def __init__(self, work):
        self.work = Path(work)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def start(self, name, args):
        log = self.work / f"{name}.log"
        with open(log, "w") as f:
            p = subprocess.Popen(args, cwd=self.work, stdout=f, stderr=f, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p, log

    def cert(self):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
            cwd=self.work, check=True, capture_output=True)

    def upstream(self):
        port = free_port()
        p, log = self.start("upstream", [sys.executable, str(ROOT / "scripts/try-upstream.py"),
                                         str(port)])
        wait("the upstream", lambda: get(f"http://127.0.0.1:{port}/hello.txt"), proc=p, log=log)
        return port

    def relay(self, server, upstream_port, extra=()):
        """relay-server with -metrics on loopback: (tunnel port, metrics port)."""
        self.cert()
        port, mport = free_port(), free_port()
        p, log = self.start("relay", [
            server, "-listen", f"127.0.0.1:{port}", "-cert", "cert.pem", "-key", "key.pem",
            "-spool-dir", "spool", "-log", "log/requests.jsonl",
            "-upstream", f"http://127.0.0.1:{upstream_port}", "-metrics", f"127.0.0.1:{mport}",
            *extra])
        wait("relay-server ready", lambda: "就绪" in log.read_text(errors="replace"), proc=p, log=log)
        return port, mport

    def request(self, client, port, transport, path):
        r = subprocess.run(
            [client, "-addr", f"127.0.0.1:{port}", "-ca", "cert.pem", "-server-name", "localhost",
             "-transport", transport, "-path", path, "-key", "random"],
            cwd=self.work, capture_output=True, timeout=30)
        return r.returncode, r.stderr.decode(errors="replace")


def metric_names(text):
    """Every sample name and every family named by # HELP/# TYPE."""
    names = set()
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            names.add(line.split()[2])
        elif line and not line.startswith("#"):
            names.add(line.split("{")[0].split(" ")[0])
    return names


def main(fn):
    """Runs fn(work); exit 0 on success, 1 with the reason on failure."""
    import tempfile
    try:
        with tempfile.TemporaryDirectory(prefix="relay-prom-") as work:
            fn(Path(work))
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    return 0
