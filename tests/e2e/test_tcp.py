# SPDX-License-Identifier: BSD-2-Clause
"""Reception over TCP: octet-counted and LF-framed messages from util-linux
logger and Python clients, stored as datagrams of the same bytes from the
same address would be; who may connect; the open gate holding a connection
back instead of dropping; nothing lost while the daemon is stopped; hangup,
rollover and stop in mid-stream; IPv6; fairness between connections."""

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import harness

CLOCK = "2026-12-11 10:20:30"
STAMP = b"2026-12-11T10:20:30.000000+00:00"


def with_tcp(d, *more):
    """Adds --tcpport (the daemon's UDP port number, over TCP) and more options."""
    d.argv += ["--tcpport", str(d.port)] + list(more)
    return d


def connect(d, src="127.0.0.1", family=socket.AF_INET, dst="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.settimeout(30)
    s.connect((dst, d.port))
    return s


def finish(s):
    """A well-behaved end: FIN, then read until the daemon closes, so nothing sent is
    thrown away by a reset; when this returns the daemon has read every byte."""
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()


def send_stream(d, data, src="127.0.0.1", family=socket.AF_INET, dst="127.0.0.1"):
    s = connect(d, src, family, dst)
    s.sendall(data)
    finish(s)


def counted(messages):
    return b"".join(b"%d %s" % (len(m), m) for m in messages)


def tcp_queues(d):
    """(bytes the daemon's connections have not read, bytes their peers have not sent)."""
    sockets = harness.tcp_sockets(d.pid)
    unread = sum(rx for local, _, state, _, rx in sockets if local == d.port and state == "01")
    unsent = sum(tx for _, remote, _, tx, _ in sockets if remote == d.port)
    return unread, unsent


def wait_tcp_drained(d, timeout=30):
    """Every byte the open connections sent has been read and its messages routed."""
    harness.wait_for(lambda: tcp_queues(d) == (0, 0) and d.waiting() and tcp_queues(d) == (0, 0),
                     timeout, "the daemon to read what its connections sent", interval=0.01)


def traces(d, word):
    return [line for line in d.stdout_lines() if line.startswith("TCP " + word + " ")]


def records_of(d, addr):
    """The texts of every record in addr's files, in file order."""
    out = []
    for key in sorted(d.source_files(addr)):
        for line in d.source_files(addr)[key].split(b"\n")[:-1]:
            m = re.fullmatch(rb"(" + harness.RFC_STAMP + rb") " + re.escape(addr.encode()) + rb" (.*)", line, re.S)
            assert m, "not a record of %s: %r" % (addr, line[:200])
            out.append((m.group(1), m.group(2)))
    return out


class TcpTest(harness.DaemonTestCase):

    # --- the same records as datagrams -----------------------------------

    MESSAGES = [
        b"<13>Dec 11 10:20:30 host app: plain",
        b"<14>1 2026-12-11T10:20:30Z host app - - - structured",
        b"tab\tcontrol\x01\x1f and \x85 bytes",
        b"first line\nsecond line\n\nafter an empty one",
        b"trailing LF\n",
        b"x" * 8192,
        b"y" * 8193 + b" past the stored length",
        b"\x00NUL first",
    ]

    def stored_pair(self, mode):
        """The same messages over TCP (octet-counted, then LF-framed where they hold no LF)
        and as datagrams, into two daemons on the same held clock: their files."""
        lf_framed = [m for m in self.MESSAGES if b"\n" not in m]
        stream = counted(self.MESSAGES) + b"".join(m + b"\n" for m in lf_framed[:3]) + \
            b"".join(m + b"\r\n" for m in lf_framed[3:])
        tcp = with_tcp(self.daemon(sources=["127.0.0.1"], clock=CLOCK, args=["--recvmode", mode])).start()
        send_stream(tcp, stream)
        udp = self.daemon(sources=["127.0.0.1"], clock=CLOCK, args=["--recvmode", mode]).start()
        for m in self.MESSAGES + lf_framed:
            udp.send(m)
        udp.wait_drained()
        self.assertEqual(tcp.stop(), 0)
        self.assertEqual(udp.stop(), 0)
        return tcp.source_files("127.0.0.1"), udp.source_files("127.0.0.1")

    def test_records_are_those_of_the_same_datagrams(self):
        for mode in ("split", "forensic", "truncate"):
            with self.subTest(mode=mode):
                over_tcp, over_udp = self.stored_pair(mode)
                self.assertEqual(list(over_tcp), ["2026121110"])
                self.assertEqual(over_tcp, over_udp)

    def test_logger_with_and_without_octet_counting(self):
        exe = shutil.which("logger")
        if not exe:
            self.skipTest("util-linux logger is not installed")
        d = with_tcp(self.daemon(sources=["127.0.0.1"], clock=CLOCK, args=["--verbose"])).start()
        for framing in ([], ["--octet-count"]):
            subprocess.run([exe, "--tcp", "-n", "127.0.0.1", "-P", str(d.port), "-t", "e2etag"] + framing,
                           input=b"one %s\ntwo, 2026-12-11 in it\n" % (b" ".join(f.encode() for f in framing)),
                           check=True, timeout=20)
        harness.wait_for(lambda: len(traces(d, "CLOSE")) == 2, 20, "logger's two connections to end")
        self.assertEqual(d.stop(), 0)
        texts = [t for _, t in records_of(d, "127.0.0.1")]
        self.assertEqual(len(texts), 4, texts)
        shape = rb"<13>1 \d{4}-\d\d-\d\dT\S+ \S+ e2etag - - \[timeQuality[^\]]*\] "
        for text, body in zip(texts, [b"one ", b"two, 2026-12-11 in it", b"one --octet-count",
                                      b"two, 2026-12-11 in it"]):
            self.assertRegex(text, shape + re.escape(body) + b"$")
        self.assertEqual([re.sub(r"port \d+", "port N", t) for t in traces(d, "CLOSE")],
                         ["TCP CLOSE 127.0.0.1 port N (peer closed)"] * 2)

    # --- framing at the ends ---------------------------------------------

    def test_partial_last_message_and_the_period_lines(self):
        d = with_tcp(self.daemon(sources=["127.0.0.1"], clock=CLOCK, args=["--metrics", "m.prom"])).start()
        self.assertIn("startup: listening on %d/tcp" % d.port, d.log_texts())
        stream = b"5 hello\n\nline\r\n7 abc"
        send_stream(d, stream)
        self.assertEqual(d.stop(), 0)
        self.assertEqual([t for _, t in records_of(d, "127.0.0.1")], [b"hello", b"line", b"abc"])
        texts = d.log_texts()
        i = texts.index(harness.statistics_line(1, 0))
        self.assertEqual(texts[i + 1], "statistics: tcp accepted=1 refused=0 messages=3 incomplete=1 recvd=%07d"
                         % len(stream))
        metrics = open(os.path.join(d.root, "m.prom")).read()
        for name, value in (("tcp_connections_total{result=\"accepted\"}", 1),
                            ("tcp_open_connections", 0),
                            ("tcp_received_messages_total", 3),
                            ("tcp_received_bytes_total", len(stream)),
                            ("tcp_stored_messages_total", 3),
                            ("tcp_dropped_messages_total{reason=\"failed_source\"}", 0),
                            ("tcp_incomplete_messages_total", 1),
                            ("received_datagrams_total", 0)):
            self.assertIn("\ncorvashenmir_%s %d\n" % (name, value), metrics)

    # --- who may connect ---------------------------------------------------

    def refused(self, d, src):
        """Connects from src and returns what the daemon answered: b"" for a close at once."""
        s = connect(d, src)
        try:
            return s.recv(1)
        finally:
            s.close()

    def test_no_directory_and_the_limits_refuse_at_once(self):
        d = with_tcp(self.daemon(sources=["127.0.0.1", "127.0.0.2", "127.0.0.3"], clock=CLOCK,
                                 args=["--verbose", "--metrics", "m.prom"]), "--maxconns", "2", "--maxperaddr", "1")
        d.start()
        self.assertEqual(self.refused(d, "127.0.0.9"), b"")
        first = connect(d, "127.0.0.1")
        first.sendall(b"3 one")
        wait_tcp_drained(d)
        self.assertEqual(self.refused(d, "127.0.0.1"), b"", "a second connection from one address")
        second = connect(d, "127.0.0.2")
        second.sendall(b"3 two")
        wait_tcp_drained(d)
        self.assertEqual(self.refused(d, "127.0.0.3"), b"", "a third connection")
        finish(first)
        finish(second)
        # A slot given back is taken again.
        send_stream(d, b"5 three", "127.0.0.3")
        self.assertEqual(d.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(d.root, "127.0.0.9")))
        for addr, text in (("127.0.0.1", b"one"), ("127.0.0.2", b"two"), ("127.0.0.3", b"three")):
            self.assertEqual([t for _, t in records_of(d, addr)], [text])
        closes = [re.sub(r"port \d+", "port N", t) for t in traces(d, "CLOSE")]
        self.assertEqual(closes, ["TCP CLOSE 127.0.0.9 port N (no directory)",
                                  "TCP CLOSE 127.0.0.1 port N (maxperaddr)",
                                  "TCP CLOSE 127.0.0.3 port N (maxconns)",
                                  "TCP CLOSE 127.0.0.1 port N (peer closed)",
                                  "TCP CLOSE 127.0.0.2 port N (peer closed)",
                                  "TCP CLOSE 127.0.0.3 port N (peer closed)"])
        self.assertEqual(len(traces(d, "OPEN")), 3)
        self.assertIn("statistics: tcp accepted=3 refused=3 messages=3 incomplete=0 recvd=0000017", d.log_texts())
        metrics = open(os.path.join(d.root, "m.prom")).read()
        self.assertIn('corvashenmir_tcp_connections_total{result="refused_no_directory"} 1\n', metrics)
        self.assertIn('corvashenmir_tcp_connections_total{result="refused_limit"} 2\n', metrics)

    def test_accepted_connections_have_keepalive(self):
        ss = shutil.which("ss")
        if not ss:
            self.skipTest("ss (iproute2) is not installed")
        d = with_tcp(self.daemon(sources=["127.0.0.1"], clock=CLOCK)).start()
        s = connect(d, "127.0.0.1")
        s.sendall(b"4 ping")
        wait_tcp_drained(d)
        out = subprocess.run([ss, "-tnoH", "state", "established", "( sport = :%d )" % d.port],
                             capture_output=True, text=True, check=True).stdout
        # The first probe two minutes after the last traffic.
        self.assertRegex(out, r"timer:\(keepalive,(1min5\dsec|2min),0\)")
        finish(s)
        self.assertEqual(d.stop(), 0)

    # --- the open gate holds connections back ------------------------------

    def test_gate_holds_connections_back_and_drops_nothing(self):
        sources = ["127.0.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(300)]
        d = with_tcp(self.daemon(sources=sources, clock=CLOCK, args=["--maxopenspersec", "50", "--maxopen", "60"]),
                     "--maxconns", "400")
        d.start()
        conns = []
        for src in sources:
            s = connect(d, src)
            s.sendall(b"from %s\n" % src.encode())
            s.shutdown(socket.SHUT_WR)
            conns.append(s)

        def all_closed():
            return all(s.recv(1) == b"" for s in conns)
        for s in conns:
            s.setblocking(False)
        closed = set()
        for _ in range(30):
            d.advance(1)
            for i, s in enumerate(conns):
                if i in closed:
                    continue
                try:
                    if s.recv(1) == b"":
                        closed.add(i)
                except BlockingIOError:
                    pass
            if len(closed) == len(conns):
                break
        self.assertEqual(len(closed), len(conns), "connections the daemon ended")
        for s in conns:
            s.close()
        self.assertEqual(d.stop(), 0)
        for src in sources:
            self.assertEqual([t for _, t in records_of(d, src)], [b"from " + src.encode()], src)
        texts = d.log_texts()
        self.assertEqual([t for t in texts if t.startswith("drops: ignored")], [])
        self.assertIn("statistics: tcp accepted=300 refused=0 messages=300 incomplete=0 recvd=%07d"
                      % sum(len(b"from %s\n" % s.encode()) for s in sources), texts)

    # --- nothing lost --------------------------------------------------------

    def test_nothing_lost_while_the_daemon_is_stopped(self):
        senders, count = 20, 100000
        sources = ["127.0.3.%d" % (1 + i) for i in range(senders)]
        d = with_tcp(self.daemon(sources=sources, args=["--metrics", "m.prom"])).start()
        streams = [b"".join(b"%d %s" % (len(m), m) for m in
                            (b"%s seq=%06d" % (src.encode(), n) for n in range(count))) for src in sources]
        conns = [connect(d, src) for src in sources]
        d.send_signal(signal.SIGSTOP)
        errors = []

        def run(s, data):
            try:
                s.sendall(data)
                finish(s)
            except OSError as e:
                errors.append(e)
        threads = [threading.Thread(target=run, args=(s, data)) for s, data in zip(conns, streams)]
        try:
            for t in threads:
                t.start()
            # Every sender has filled what the kernel holds for it and waits.
            harness.wait_for(lambda: tcp_queues(d)[1] > 0 and d.state() == "T", 30, "the senders to block")
        finally:
            d.send_signal(signal.SIGCONT)
        for t in threads:
            t.join(300)
        self.assertEqual(errors, [])
        self.assertFalse(any(t.is_alive() for t in threads), "senders still running")
        self.assertEqual(d.stop(), 0)
        for src in sources:
            texts = [t for _, t in records_of(d, src)]
            self.assertEqual(len(texts), count, src)
            self.assertEqual(texts, [b"%s seq=%06d" % (src.encode(), n) for n in range(count)], src)
        metrics = open(os.path.join(d.root, "m.prom")).read()
        self.assertIn("\ncorvashenmir_tcp_stored_messages_total %d\n" % (senders * count), metrics)
        self.assertIn("\ncorvashenmir_tcp_received_messages_total %d\n" % (senders * count), metrics)

    # --- signals and periods in mid-stream --------------------------------------

    def test_hangup_and_rollover_keep_the_connection(self):
        d = with_tcp(self.daemon(sources=["127.0.0.1"], clock="2026-12-11 10:59:58", args=["--verbose"])).start()
        s = connect(d, "127.0.0.1")
        s.sendall(b"6 before")
        wait_tcp_drained(d)
        d.hup()
        s.sendall(b"after hangup\n13 split mess")
        wait_tcp_drained(d)
        d.set_clock("2026-12-11 11:00:01")
        s.sendall(b"age5 after")
        finish(s)
        self.assertEqual(d.stop(), 0)
        files = d.source_files("127.0.0.1")
        self.assertEqual(sorted(files), ["2026121110", "2026121111"])
        self.assertRecords(files["2026121110"], [("127.0.0.1", b"before", None), ("127.0.0.1", b"after hangup", None)])
        # A message is stamped when its last bytes were read.
        self.assertRecords(files["2026121111"], [("127.0.0.1", b"split message", None),
                                                 ("127.0.0.1", b"after", None)])
        self.assertEqual(len(traces(d, "OPEN")), 1)

    def test_stop_reads_what_is_queued(self):
        d = with_tcp(self.daemon(sources=["127.0.0.1", "127.0.0.2"], clock=CLOCK, args=["--verbose"])).start()
        early = connect(d, "127.0.0.1")
        early.sendall(b"3 one")
        wait_tcp_drained(d)
        d.send_signal(signal.SIGSTOP)
        try:
            early.sendall(b"4 two!three\npartial")
            # One the daemon has not yet accepted: its bytes are in the kernel too.
            late = connect(d, "127.0.0.2")
            late.sendall(b"queued\n6 half")
            # What the stop reads is what the kernel delivered: wait until it has.
            harness.wait_for(lambda: tcp_queues(d)[1] == 0, 20, "the bytes to reach the daemon's sockets")
            d.send_signal(signal.SIGTERM)
        finally:
            d.send_signal(signal.SIGCONT)
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual([t for _, t in records_of(d, "127.0.0.1")], [b"one", b"two!", b"three", b"partial"])
        self.assertEqual([t for _, t in records_of(d, "127.0.0.2")], [b"queued", b"half"])
        closes = sorted(re.sub(r"port \d+", "port N", t) for t in traces(d, "CLOSE"))
        self.assertEqual(closes, ["TCP CLOSE 127.0.0.1 port N (stop)", "TCP CLOSE 127.0.0.2 port N (stop)"])
        self.assertIn("statistics: tcp accepted=2 refused=0 messages=6 incomplete=2 recvd=0000037", d.log_texts())
        for s in (early, late):
            s.close()

    # --- IPv6 ------------------------------------------------------------------

    def test_ipv6_and_ipv4_on_the_one_listener(self):
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
                probe.bind(("::1", 0))
        except OSError as e:
            self.skipTest("no IPv6 loopback here: %s" % e)
        d = with_tcp(self.daemon(sources=["::1", "127.0.0.1"], clock=CLOCK)).start()
        send_stream(d, b"over six\n", "::1", socket.AF_INET6, "::1")
        send_stream(d, b"over four\n", "127.0.0.1")
        self.assertEqual(d.stop(), 0)
        self.assertEqual([t for _, t in records_of(d, "::1")], [b"over six"])
        self.assertEqual([t for _, t in records_of(d, "127.0.0.1")], [b"over four"])

    # --- fairness ----------------------------------------------------------------

    def test_a_flood_holds_up_neither_a_slow_connection_nor_datagrams(self):
        d = with_tcp(self.daemon(sources=["127.0.4.1", "127.0.4.2", "127.0.4.3"])).start()
        flood = connect(d, "127.0.4.1")
        stop = threading.Event()
        block = counted([b"f" * 190] * 300)

        def run_flood():
            for _ in range(20000):
                if stop.is_set():
                    break
                flood.sendall(block)
        t = threading.Thread(target=run_flood)
        t.start()
        slow = connect(d, "127.0.4.2")
        try:
            # The flood has filled the daemon's queue before the slow ones begin.
            harness.wait_for(lambda: tcp_queues(d)[0] > 0, 20, "the flood to queue up")
            for i in range(20):
                slow.sendall(b"sent=%.6f\n" % time.time())
                d.send(b"sent=%.6f" % time.time(), src="127.0.4.3")
                time.sleep(0.1)
        finally:
            stop.set()
            t.join(60)
        finish(slow)
        finish(flood)
        d.wait_drained()
        self.assertEqual(d.stop(), 0)
        for addr in ("127.0.4.2", "127.0.4.3"):
            records = records_of(d, addr)
            self.assertEqual(len(records), 20, addr)
            for stamp, text in records:
                waited = harness.parse_rfc_stamp(stamp.decode()).timestamp() - float(text.split(b"=")[1])
                self.assertLess(waited, 1.0, "%s: %r stamped %s" % (addr, text, stamp))


if __name__ == "__main__":
    harness.main()
