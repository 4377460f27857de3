# SPDX-License-Identifier: BSD-2-Clause
"""Reception over TLS: messages from Python's ssl and openssl s_client
stored as TCP would store them; who is admitted in each mode (encryption
only, --tlsca, --tlspeers names and fingerprints) and why the others fail,
with the log lines and counters; the certificate read again at a hangup,
and kept when it cannot be; a plaintext client; handshakes that never end;
expiry warnings; the fatal start-ups; and one run under valgrind."""

import datetime
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import resource
import tempfile
import threading
import unittest

import harness
import tlscerts

CERTS = None   # the directory of the certificates, made once per run


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="corvashenmir-tls-")
    why = tlscerts.make(CERTS)
    if why:
        raise unittest.SkipTest(why)


def tearDownModule():
    if CERTS:
        shutil.rmtree(CERTS, ignore_errors=True)


def pem(name):
    return os.path.join(CERTS, name + ".pem")


def key(name):
    return os.path.join(CERTS, name + ".key")


def held_tomorrow():
    """A held clock inside every certificate's validity: the certificates begin now."""
    t = datetime.datetime.now() + datetime.timedelta(days=1)
    return t.replace(hour=10, minute=20, second=30, microsecond=0)


def with_tls(d, *more, cert="server"):
    d.argv += ["--tlsport", str(d.port), "--tlscert", pem(cert), "--tlskey", key(cert)] + list(more)
    return d


def context(client=None, ca="ca"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(pem(ca))
    if client:
        ctx.load_cert_chain(pem(client), key(client))
    return ctx


def tls_connect(d, client=None, src="127.0.0.1"):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.bind((src, 0))
    raw.settimeout(30)
    raw.connect(("127.0.0.1", d.port))
    return context(client).wrap_socket(raw, server_hostname="localhost")


def tls_finish(s):
    """close_notify both ways, then FIN, then read until the daemon closes: nothing the
    daemon has not read is thrown away by a reset."""
    plain = s.unwrap()
    plain.shutdown(socket.SHUT_WR)
    while plain.recv(65536):
        pass
    plain.close()


def tls_send(d, data, client=None, src="127.0.0.1"):
    s = tls_connect(d, client, src)
    s.sendall(data)
    tls_finish(s)


def refused_handshake(d, client=None, src="127.0.0.1"):
    """A handshake the daemon must fail: the client sees an alert or the end of the
    connection, during the handshake or at its first read (TLS 1.3 ends the client's side
    of the handshake before the server has judged the client's certificate)."""
    try:
        s = tls_connect(d, client, src)
        s.sendall(b"5 never")
        data = s.recv(10)
        s.close()
        return data == b""
    except (ssl.SSLError, ConnectionError, OSError):
        return True


def traces(d, word):
    return [re.sub(r"port \d+", "port N", line) for line in d.stdout_lines() if line.startswith("TLS " + word + " ")]


def texts_of(d, addr):
    out = []
    for k in sorted(d.source_files(addr)):
        for line in d.source_files(addr)[k].split(b"\n")[:-1]:
            m = re.fullmatch(rb"(" + harness.RFC_STAMP + rb") " + re.escape(addr.encode()) + rb" (.*)", line, re.S)
            assert m, line
            out.append(m.group(2))
    return out


def metric(d, name):
    with open(os.path.join(d.root, "m.prom")) as f:
        m = re.search(r"^corvashenmir_%s (\S+)$" % re.escape(name), f.read(), re.M)
    return float(m.group(1)) if m else None


class TlsTest(harness.DaemonTestCase):

    def test_records_are_those_of_tcp(self):
        clock = held_tomorrow()
        stream = b"5 hello10 two\nlines\n\nplain line\r\n" + b"8193 " + b"z" * 8193 + b"tab\there\n"
        tls = with_tls(self.daemon(sources=["127.0.0.1"], clock=clock)).start()
        tls_send(tls, stream)
        tcp = self.daemon(sources=["127.0.0.1"], clock=clock)
        tcp.argv += ["--tcpport", str(tcp.port)]
        tcp.start()
        with socket.create_connection(("127.0.0.1", tcp.port)) as s:
            s.sendall(stream)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        self.assertEqual(tls.stop(), 0)
        self.assertEqual(tcp.stop(), 0)
        self.assertEqual(tls.source_files("127.0.0.1"), tcp.source_files("127.0.0.1"))
        self.assertEqual(len(texts_of(tls, "127.0.0.1")), 6)
        self.assertIn("startup: listening on %d/tls" % tls.port, tls.log_texts())

    def test_openssl_s_client(self):
        d = with_tls(self.daemon(sources=["127.0.0.1"]), "--tlsca", pem("ca")).start()
        r = subprocess.run([tlscerts.OPENSSL, "s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:%d" % d.port,
                            "-CAfile", pem("ca"), "-cert", pem("client"), "-key", key("client"),
                            "-verify_return_error", "-servername", "localhost"],
                           input=b"from s_client\n11 counted\n!!", capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        harness.wait_for(lambda: established(d) == 0 and accept_queue(d) == 0 and d.waiting(), 20,
                         "s_client's connection to end")
        self.assertEqual(d.stop(), 0)
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"from s_client", b"counted", b"!!"])

    # --- who is admitted -----------------------------------------------------

    def admissions(self, options, cases, peers=None):
        """Starts a daemon with options (and a peers file of the given lines), tries each
        (client, admitted) and returns the daemon, stopped."""
        args = ["--verbose", "--metrics", "m.prom"] + list(options)
        if peers is not None:
            path = os.path.join(CERTS, "peers-%d" % len(os.listdir(CERTS)))
            with open(path, "w") as f:
                f.write("\n".join(peers) + "\n")
            args += ["--tlspeers", path]
        d = with_tls(self.daemon(sources=["127.0.0.1"], args=args)).start()
        for client, admitted in cases:
            if admitted:
                tls_send(d, b"%d from %s" % (len(b"from " + (client or "none").encode()), (client or "none").encode()),
                         client)
            else:
                self.assertTrue(refused_handshake(d, client), "%s was admitted" % client)
        self.assertEqual(d.stop(), 0)
        return d

    def test_encryption_only_admits_any_client(self):
        d = self.admissions([], [(None, True), ("other", True), ("expired", True)])
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"from none", b"from other", b"from expired"])
        line = [t for t in d.log_texts() if t.startswith("statistics: tls ")]
        self.assertEqual(line, ["statistics: tls accepted=3 refused=0 failed=0 messages=3 incomplete=0 recvd=%07d"
                                % sum(len(b"%d from %s" % (len(b"from " + n), n)) for n in (b"none", b"other",
                                                                                        b"expired"))])

    def test_ca_mode(self):
        d = self.admissions(["--tlsca", pem("ca")], [("client", True), (None, False), ("other", False),
                                                    ("expired", False), ("serveronly", False), ("cnonly", True)])
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"from client", b"from cnonly"])
        self.assertEqual(traces(d, "CLOSE")[1:5], [
            "TLS CLOSE 127.0.0.1 port N (no certificate)",
            "TLS CLOSE 127.0.0.1 port N (certificate not trusted)",
            "TLS CLOSE 127.0.0.1 port N (certificate expired)",
            "TLS CLOSE 127.0.0.1 port N (certificate not trusted)"])
        texts = d.log_texts()
        i = [n for n, t in enumerate(texts) if t.startswith("statistics: tls ")][0]
        self.assertRegex(texts[i], r"^statistics: tls accepted=2 refused=0 failed=4 messages=2 incomplete=0 recvd=\d{7}$")
        self.assertEqual(texts[i + 1], "drop: tls handshake failed 127.0.0.1 4 times (certificate not trusted)")
        for reason, n in (("no_certificate", 1), ("untrusted", 2), ("expired", 1), ("not_permitted", 0),
                          ("timeout", 0), ("protocol", 0)):
            self.assertEqual(metric(d, 'tls_handshake_failures_total{reason="%s"}' % reason), n, reason)
        self.assertEqual(metric(d, 'tls_connections_total{result="accepted"}'), 2)
        self.assertEqual(metric(d, 'tls_connections_total{result="handshake_failed"}'), 4)

    def test_peers_by_name(self):
        d = self.admissions(["--tlsca", pem("ca")],
                            [("client", True), ("stranger", False), ("cnonly", True)],
                            peers=["# the collectors", "", "CLIENT.example.NET", "*.example.net"])
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"from client", b"from cnonly"])
        self.assertIn("TLS CLOSE 127.0.0.1 port N (peer not permitted)", traces(d, "CLOSE"))

    def test_a_wildcard_is_one_label(self):
        d = self.admissions(["--tlsca", pem("ca")], [("client", False), ("cnonly", False)],
                            peers=["*.net", "*.client.example.net"])
        self.assertEqual(d.source_files("127.0.0.1"), {})

    def test_peers_by_fingerprint_without_a_ca(self):
        fp = tlscerts.fingerprint(CERTS, "device1")
        d = self.admissions([], [("device1", True), ("device2", False), (None, False)],
                            peers=["SHA256:" + fp.lower()])
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"from device1"])
        closes = traces(d, "CLOSE")
        self.assertIn("TLS CLOSE 127.0.0.1 port N (peer not permitted)", closes)
        self.assertIn("TLS CLOSE 127.0.0.1 port N (no certificate)", closes)

    def test_the_directories_decide_before_any_handshake(self):
        d = with_tls(self.daemon(sources=["127.0.0.1"], args=["--verbose"])).start()
        with socket.create_connection(("127.0.0.1", d.port), source_address=("127.0.0.9", 0)) as s:
            self.assertEqual(s.recv(10), b"")
        self.assertEqual(d.stop(), 0)
        self.assertEqual(traces(d, "CLOSE"), ["TLS CLOSE 127.0.0.9 port N (no directory)"])
        self.assertIn("statistics: tls accepted=0 refused=1 failed=0 messages=0 incomplete=0 recvd=0000000",
                      d.log_texts())

    def test_plaintext_and_unfinished_handshakes(self):
        clock = held_tomorrow()
        sources = ["127.0.1.%d" % i for i in range(1, 13)]
        d = with_tls(self.daemon(sources=sources + ["127.0.0.1"], clock=clock,
                                 args=["--verbose", "--metrics", "m.prom"])).start()
        with socket.create_connection(("127.0.0.1", d.port)) as s:
            s.sendall(b"<13>plain text\n")
            s.shutdown(socket.SHUT_WR)
            try:
                self.assertEqual(s.recv(10), b"")
            except ConnectionResetError:
                pass
        # Twelve that stop before or inside the handshake.
        idle = []
        for src in sources:
            s = socket.socket()
            s.bind((src, 0))
            s.connect(("127.0.0.1", d.port))
            if src.endswith(".1"):
                s.sendall(b"\x16\x03\x01\x00\xc8\x01\x00")  # the start of a ClientHello
            idle.append(s)
        harness.wait_for(lambda: accept_queue(d) == 0 and established(d) == 12 and d.waiting(), 20,
                         "twelve handshakes begun")
        d.advance(9)
        self.assertEqual(len(traces(d, "CLOSE")), 1)
        d.advance(1)
        harness.wait_for(lambda: len(traces(d, "CLOSE")) == 13, 20, "the handshakes to time out")
        self.assertEqual(d.stop(), 0)
        for s in idle:
            s.close()
        self.assertEqual(traces(d, "CLOSE")[0], "TLS CLOSE 127.0.0.1 port N (protocol error)")
        self.assertEqual(set(traces(d, "CLOSE")[1:]), {"TLS CLOSE %s port N (timeout)" % s for s in sources})
        texts = d.log_texts()
        reports = [t for t in texts if t.startswith("drop: tls handshake failed")]
        self.assertEqual(reports[0], "drop: tls handshake failed 127.0.0.1 1 times (protocol error)")
        # The first ten addresses one by one, in the order they failed, the rest as one sum.
        timed = [re.fullmatch(r"drop: tls handshake failed (\S+) 1 times \(timeout\)", r) for r in reports[1:10]]
        self.assertTrue(all(timed), reports)
        self.assertEqual(len({m.group(1) for m in timed} & set(sources)), 9)
        self.assertEqual(reports[10:], ["drop: tls handshake failed * 3 times"])
        self.assertEqual(metric(d, 'tls_handshake_failures_total{reason="timeout"}'), 12)
        self.assertEqual(metric(d, 'tls_handshake_failures_total{reason="protocol"}'), 1)

    def test_unfinished_handshakes_hold_up_no_sender(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 1200:
            self.skipTest("the test needs 1200 descriptors, the hard limit is %d" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
        idle_sources = ["127.0.%d.%d" % (10 + i // 200, 1 + i % 200) for i in range(1000)]
        senders = ["127.0.20.%d" % i for i in range(1, 11)]
        d = with_tls(self.daemon(sources=idle_sources + senders, args=["--tlsca", pem("ca")]),
                     "--maxconns", "1100").start()
        idle = []
        for src in idle_sources:
            s = socket.socket()
            s.bind((src, 0))
            s.connect(("127.0.0.1", d.port))
            idle.append(s)
        count = 5000
        errors = []

        def send(src):
            try:
                tls_send(d, b"".join(b"%d %s seq=%05d" % (len(src) + 10, src.encode(), n) for n in range(count)),
                         "client", src)
            except OSError as e:
                errors.append(e)
        threads = [threading.Thread(target=send, args=(src,)) for src in senders]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(d.stop(), 0)
        for s in idle:
            s.close()
        for src in senders:
            self.assertEqual(texts_of(d, src), [b"%s seq=%05d" % (src.encode(), n) for n in range(count)], src)

    # --- reload ------------------------------------------------------------------

    def served_cert(self, d):
        """The certificate a new handshake is served, DER."""
        s = tls_connect(d)
        der = s.getpeercert(True)
        tls_finish(s)
        return der

    def test_hangup_reloads_and_a_failed_reload_keeps_the_old(self):
        work = tempfile.mkdtemp(prefix="corvashenmir-tls-reload-")
        self.addCleanup(shutil.rmtree, work, True)
        cert, keyfile = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        shutil.copy(pem("server"), cert)
        shutil.copy(key("server"), keyfile)
        d = self.daemon(sources=["127.0.0.1"])
        d.argv += ["--tlsport", str(d.port), "--tlscert", cert, "--tlskey", keyfile]
        d.start()
        first = self.served_cert(d)
        old = tls_connect(d)
        old.sendall(b"6 before")
        shutil.copy(pem("server-rsa"), cert)
        shutil.copy(key("server-rsa"), keyfile)
        d.hup()
        second = self.served_cert(d)
        self.assertNotEqual(first, second, "the new certificate is served after the hangup")
        self.assertEqual(second, ssl.PEM_cert_to_DER_cert(open(pem("server-rsa")).read()))
        # A key that does not match: the files in force stay.
        shutil.copy(key("server"), keyfile)
        d.hup()
        self.assertEqual(self.served_cert(d), second)
        old.sendall(b"5 after")
        tls_finish(old)
        self.assertEqual(d.stop(), 0)
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"before", b"after"])
        self.assertIn("warning: TLS files not reloaded: %s: the key does not match the certificate" % keyfile,
                      d.log_texts())

    # --- expiry and fatal start-ups ----------------------------------------------

    def test_expiry_warnings(self):
        for cert, word in (("server-soon", "expires"), ("server-expired", "expired")):
            with self.subTest(cert=cert):
                d = with_tls(self.daemon(sources=["127.0.0.1"], args=["--metrics", "m.prom"]), cert=cert).start()
                end = subprocess.run([tlscerts.OPENSSL, "x509", "-in", pem(cert), "-noout", "-enddate"],
                                     capture_output=True, text=True, check=True).stdout.strip().split("=", 1)[1]
                when = datetime.datetime.strptime(end, "%b %d %H:%M:%S %Y GMT").replace(tzinfo=datetime.timezone.utc)
                self.assertEqual(d.stop(), 0)
                self.assertIn("warning: TLS certificate %s %s %s" % (pem(cert), word, when.strftime("%Y-%m-%dT%H:%M:%S+00:00")),
                              d.log_texts())
                self.assertEqual(metric(d, "tls_certificate_expiry_timestamp_seconds"), when.timestamp())

    def test_fatal_start_ups(self):
        names = os.path.join(CERTS, "names-only")
        with open(names, "w") as f:
            f.write("# a device\nclient.example.net\n")
        bad = os.path.join(CERTS, "bad-peers")
        with open(bad, "w") as f:
            f.write("SHA256:12:34\n")
        missing = os.path.join(CERTS, "missing.pem")
        for args, fatal in (
                (["--tlscert", missing, "--tlskey", key("server")], "TLS: %s: No such file or directory" % missing),
                (["--tlscert", pem("server"), "--tlskey", key("client")],
                 "TLS: %s: the key does not match the certificate" % key("client")),
                (["--tlscert", pem("server"), "--tlskey", key("server"), "--tlspeers", names],
                 "TLS: %s line 2: a name needs '--tlsca'" % names),
                (["--tlscert", pem("server"), "--tlskey", key("server"), "--tlspeers", bad],
                 "TLS: %s: line 1: not a SHA-256 fingerprint" % bad)):
            with self.subTest(fatal=fatal):
                d = self.daemon(sources=["127.0.0.1"], expect_fatal=[re.escape(fatal)])
                d.argv += ["--tlsport", str(d.port)] + args
                d.launch()
                self.assertEqual(d.wait_exit(), 1)
                self.assertIn(("fatal: " + fatal).encode(), d.stderr())

    def test_relative_paths_are_taken_before_the_change_to_the_root(self):
        d = self.daemon(sources=["127.0.0.1"])
        d.cwd = CERTS
        d.argv += ["--tlsport", str(d.port), "--tlscert", "server.pem", "--tlskey", "server.key"]
        d.start()
        tls_send(d, b"3 rel")
        d.hup()
        self.assertNotIn("warning: TLS files not reloaded", " ".join(d.log_texts()))
        self.assertEqual(d.stop(), 0)
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"rel"])

    # --- memory --------------------------------------------------------------------

    def test_no_leak_under_valgrind(self):
        valgrind = shutil.which("valgrind")
        if not valgrind:
            self.skipTest("valgrind is not installed")
        ldd = subprocess.run(["ldd", harness.binary()], capture_output=True, text=True).stdout
        if "libasan" in ldd:
            self.skipTest("the sanitizer build runs its own memory checks, and valgrind cannot run it")
        d = with_tls(self.daemon(sources=["127.0.0.1"], args=["--verbose"]), "--tlsca", pem("ca"))
        log = os.path.join(d.base, "valgrind.log")
        d.argv = [valgrind, "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                  "--error-exitcode=99", "--log-file=" + log] + d.argv
        d.start(timeout=120)
        tls_send(d, b"4 good", "client")
        self.assertTrue(refused_handshake(d, "other"))
        with socket.create_connection(("127.0.0.1", d.port)) as s:
            s.sendall(b"plain\n")
        d.hup()
        tls_send(d, b"5 again", "client")
        open_one = tls_connect(d, "client")
        open_one.sendall(b"7 at stop")
        # A stop reads what the kernel delivered: wait until it has.
        harness.wait_for(lambda: unsent(d) == 0, 60, "the message to reach the daemon's socket")
        self.assertEqual(d.stop(timeout=120), 0, open(log).read()[-3000:])
        open_one.close()
        self.assertEqual(texts_of(d, "127.0.0.1"), [b"good", b"again", b"at stop"])
        report = open(log).read()
        self.assertIn("ERROR SUMMARY: 0 errors", report)


def established(d):
    """Connections to the daemon's port that the kernel holds established, accepted or not."""
    return sum(1 for local, _, state, _, _ in harness.tcp_sockets(d.pid) if local == d.port and state == "01")


def accept_queue(d):
    """Connections waiting in the listener's queue."""
    return sum(rx for local, _, state, _, rx in harness.tcp_sockets(d.pid) if local == d.port and state == "0A")


def unsent(d):
    """Bytes the clients of the daemon's port sent that its side has not yet taken in."""
    return sum(tx for _, remote, _, tx, _ in harness.tcp_sockets(d.pid) if remote == d.port)


if __name__ == "__main__":
    harness.main()
