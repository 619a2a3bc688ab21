#!/usr/bin/env python3
"""The link emulator's own behaviour: delay, rate, random loss, tail drop and
exact TCP bytes, against a TCP sink and a UDP sink on loopback.

    python3 bench/linkemu_test.py build/bench/linkemu
"""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

EMU = sys.argv[1] if len(sys.argv) > 1 else "build/bench/linkemu"


def free_port():
    # A port free on both TCP and UDP.
    while True:
        t = socket.socket()
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return t, u, port
        except OSError:
            t.close()
            u.close()


class Sink:
    """A TCP and UDP server that records what arrives and when."""

    def __init__(self):
        self.tcp, self.udp, self.port = free_port()
        self.tcp.listen(16)
        self.datagrams = []  # (time, payload)
        self.streams = []  # lists of (time, bytes chunk), one per connection
        threading.Thread(target=self._udp, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def _udp(self):
        while True:
            data, _ = self.udp.recvfrom(65536)
            self.datagrams.append((time.monotonic(), data))

    def _accept(self):
        while True:
            c, _ = self.tcp.accept()
            chunks = []
            self.streams.append(chunks)
            threading.Thread(target=self._read, args=(c, chunks), daemon=True).start()

    def _read(self, c, chunks):
        while True:
            b = c.recv(65536)
            if not b:
                c.close()
                return
            chunks.append((time.monotonic(), b))


class LinkEmuTest(unittest.TestCase):
    def start(self, *args):
        self.sink = Sink()
        t, u, self.port = free_port()
        t.close()
        u.close()
        self.emu = subprocess.Popen([EMU, "-listen", f"127.0.0.1:{self.port}", "-to",
                                     f"127.0.0.1:{self.sink.port}", *args], stdout=subprocess.PIPE)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)

    def data_streams(self):
        # Streams that carried bytes (the start-up probe carries none).
        return [s for s in self.sink.streams if s]

    def stop(self):
        self.emu.send_signal(signal.SIGTERM)
        out, _ = self.emu.communicate(timeout=10)
        return json.loads(out.decode().strip().splitlines()[-1])

    def tearDown(self):
        self.sink.tcp.close()
        self.sink.udp.close()
        if self.emu.poll() is None:
            self.emu.kill()
            self.emu.wait()

    def wait_for(self, cond, seconds=10):
        end = time.monotonic() + seconds
        while not cond() and time.monotonic() < end:
            time.sleep(0.01)
        return cond()

    def test_delay(self):
        self.start("-delay", "100ms")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        t0 = time.monotonic()
        u.sendto(b"ping", ("127.0.0.1", self.port))
        self.assertTrue(self.wait_for(lambda: self.sink.datagrams))
        dt = self.sink.datagrams[0][0] - t0
        self.assertGreaterEqual(dt, 0.1)
        self.assertLess(dt, 2.0)

        # From before the connect: the emulator starts its own handshake as
        # soon as it accepts ours.
        t0 = time.monotonic()
        c = socket.create_connection(("127.0.0.1", self.port))
        c.sendall(b"a")
        self.assertTrue(self.wait_for(lambda: self.data_streams()))
        chunks = self.data_streams()[0]
        # The first byte waits a round trip for the handshake, then the delay.
        self.assertGreaterEqual(chunks[0][0] - t0, 0.3)
        t0 = time.monotonic()
        c.sendall(b"b")
        self.assertTrue(self.wait_for(lambda: len(chunks) >= 2))
        dt = chunks[1][0] - t0
        self.assertGreaterEqual(dt, 0.1)
        self.assertLess(dt, 2.0)
        c.close()

    def test_rate_and_exact_tcp_bytes(self):
        rate, n = 1_000_000, 600_000
        self.start("-rate", str(rate), "-queue", "100000")
        payload = random.Random(7).randbytes(n)
        c = socket.create_connection(("127.0.0.1", self.port))
        t0 = time.monotonic()
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        got = lambda: b"".join(b for _, b in self.data_streams()[0]) if self.data_streams() else b""
        self.assertTrue(self.wait_for(lambda: len(got()) >= n, 20))
        self.assertEqual(len(self.data_streams()), 1)
        self.assertGreaterEqual(self.data_streams()[0][-1][0] - t0, n / rate)
        self.assertEqual(got(), payload)
        c.close()
        figs = self.stop()
        self.assertEqual(figs["up"]["tcp_bytes"], n)

    def test_udp_random_loss_with_seed(self):
        count, p = 1000, 0.2
        self.start("-loss", str(p), "-seed", "1")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        sent = set()
        for i in range(count):
            d = b"%06d" % i + random.Random(i).randbytes(200)
            sent.add(d)
            u.sendto(d, ("127.0.0.1", self.port))
            if i % 50 == 49:
                time.sleep(0.005)  # stay within the socket buffers
        time.sleep(0.3)
        figs = self.stop()
        got = [d for _, d in self.sink.datagrams]
        self.assertEqual(figs["up"]["udp_lost"] + figs["up"]["udp_pkts"], count)
        self.assertEqual(len(got), figs["up"]["udp_pkts"])
        self.assertTrue(all(d in sent for d in got))
        self.assertAlmostEqual(figs["up"]["udp_lost"] / count, p, delta=0.05)

    def test_udp_tail_drop(self):
        # 100 kB/s behind a 10 kB queue: a burst of 100 1000-byte datagrams
        # keeps about ten.
        self.start("-rate", "100000", "-queue", "10000")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        for i in range(100):
            u.sendto(bytes([i]) * 1000, ("127.0.0.1", self.port))
        time.sleep(0.5)
        figs = self.stop()
        self.assertGreater(figs["up"]["udp_dropped"], 50)
        self.assertEqual(figs["up"]["udp_dropped"] + figs["up"]["udp_pkts"], 100)
        self.assertEqual(len(self.sink.datagrams), figs["up"]["udp_pkts"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
