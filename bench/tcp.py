#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""TCP and TLS benchmark on loopback: corvashenmir, rsyslog (imptcp, imtcp), syslog-ng.

One command: bench/tcp.py   (builds Release into build-bench when needed);
bench/tcp.py --tls the same loads over TLS 1.3 (an ECDSA P-256 server key,
C = 1, 100 and 2000, rsyslog's imtcp with its ossl driver, syslog-ng's
syslog() with tls()), then full handshakes a second: 200 clients that
connect, send one message and close, over and over, against RSA-2048 and
ECDSA P-256 server keys.

Load: C connections, each from its own loopback address with its directory,
each sending its share of --messages 200-byte messages, at least
--per-conn of them (so a connection's set-up, its accept, its file's
creation, is spread over as many messages as a UDP source's in the backlog
figure), as fast as the receiver takes them, octet-counted (and one LF-framed row at C=100); the
sender on cpu 0, the receiver on cpu 1. A trial ends when the receiver has
closed every connection and its files stand still. Per receiver and C:
stored of sent, every record checked and in order per connection (rsyslog's
parallel queue workers reorder records: reported, not failed), receiver cpu
microseconds per message (schedstat, all threads), messages per second
(sent over the time until the files stood still), peak RSS. The daemon's
UDP backlog figure (bench/compare.py's backlog load) is measured in the same
run. See doc/performance.md.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import run  # noqa: E402

TLS_RECEIVERS = ("daemon", "rsyslog-imtcp", "syslog-ng")
RECEIVERS = {
    "daemon": "corvashenmir",
    "rsyslog-imptcp": "rsyslog imptcp",
    "rsyslog-imtcp": "rsyslog imtcp",
    "syslog-ng": "syslog-ng 3.38",
}
log = run.log
RECORD_RE = re.compile(rb"^\S+ (127\.\d+\.\d+\.\d+) t(\d{5}) (\d{10}) [a-z]*$")


def addr(k):
    """The source address of connection k, as bench/tcpload.cpp binds it."""
    return "127.%d.%d.%d" % (100 + k // 65024, k % 65024 // 254, k % 254 + 1)


def make_certs(d):
    """A CA and server certificates for localhost with an ECDSA P-256 and an RSA-2048 key."""
    def ssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ca.key")
    ssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=bench-ca", "-days", "30", "-out", "ca.pem")
    for kind, keyargs in (("ecdsa", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                          ("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])):
        ssl("genpkey", *keyargs, "-out", kind + ".key")
        ssl("req", "-new", "-key", kind + ".key", "-subj", "/CN=localhost", "-out", kind + ".csr")
        with open(os.path.join(d, "ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        ssl("x509", "-req", "-in", kind + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-extfile", "ext", "-out", kind + ".pem")


def fetch_rsyslog_ossl():
    """rsyslog's ossl stream driver (Debian's rsyslog-openssl), unpacked into the private copy."""
    _, _, moddir = compare.rsyslog_paths()
    if os.path.exists(os.path.join(moddir, "lmnsd_ossl.so")):
        return
    debs = os.path.join(compare.RSYSLOG_DIR, "debs")
    os.makedirs(debs, exist_ok=True)
    os.chmod(debs, 0o777)
    subprocess.run(["apt-get", "download", "rsyslog-openssl"], cwd=debs, check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(debs):
        if name.startswith("rsyslog-openssl") and name.endswith(".deb"):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, name), os.path.join(compare.RSYSLOG_DIR, "root")],
                           check=True)


def rsyslog_conf(tmp, root, port, conns, module, tls=None):
    work = os.path.join(tmp, "work")
    os.mkdir(work)
    conf = os.path.join(tmp, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s" net.enableDNS="off" maxMessageSize="8k"' % work)
        if tls:
            f.write(' DefaultNetstreamDriver="ossl" DefaultNetstreamDriverCAFile="%s" '
                    'DefaultNetstreamDriverCertFile="%s" DefaultNetstreamDriverKeyFile="%s"' % tls)
        f.write(')\n')
        if module == "imtcp":
            f.write('module(load="imtcp" maxSessions="%d"%s)\n' % (
                conns + 10, ' StreamDriver.Name="ossl" StreamDriver.Mode="1" StreamDriver.AuthMode="anon"'
                if tls else ""))
        else:
            f.write('module(load="imptcp")\n')
        f.write('template(name="line" type="string" '
                'string="%timegenerated:::date-rfc3339% %fromhost-ip% %rawmsg%\\n")\n')
        f.write('template(name="path" type="string" '
                'string="%s/%%fromhost-ip%%/%%fromhost-ip%%-%%$year%%%%$month%%%%$day%%%%$hour%%")\n' % root)
        f.write('input(type="%s" port="%d" address="127.0.0.1")\n' % (module, port))
        f.write('action(type="omfile" dynaFile="path" template="line" createDirs="off" '
                'dynaFileCacheSize="%d" ioBufferSize="16k" flushOnTXEnd="off")\n' % min(conns + 10, 5000))
    return conf


def syslogng_conf(tmp, root, port, conns, framing, tls=None):
    """octet: syslog(transport("tcp")) with no-parse, the text as sent; lf: network(), which
    frames by LF only. Flow control, so a full queue slows the senders instead of dropping."""
    conf = os.path.join(tmp, "syslog-ng.conf")
    driver = "syslog" if framing == "octet" else "network"
    with open(conf, "w") as f:
        f.write("@version: %s\n" % compare.SYSLOGNG_VERSION)
        f.write("options { use-dns(no); use-fqdn(no); keep-hostname(yes); create-dirs(no); frac-digits(6); "
                "ts-format(rfc3339); stats-freq(0); flush-lines(60); log-fifo-size(%d); time-reap(3600); };\n"
                % max(100000, conns * 200))
        transport = 'transport("tcp")' if not tls else (
            'transport("tls") tls(ca-file("%s") cert-file("%s") key-file("%s") peer-verify(optional-untrusted))' % tls)
        f.write('source s_net { %s(ip("127.0.0.1") port(%d) %s flags(no-parse) '
                'max-connections(%d) log-iw-size(%d)); };\n' % (driver, port, transport, conns + 10,
                                                                max(10000, conns * 100)))
        f.write('destination d_file { file("%s/${SOURCEIP}/${SOURCEIP}-${R_YEAR}${R_MONTH}${R_DAY}${R_HOUR}" '
                'template("${R_ISODATE} ${SOURCEIP} ${MESSAGE}\\n") template-escape(no)); };\n' % root)
        f.write("log { source(s_net); destination(d_file); flags(flow-control); };\n")
    return conf


def tcp_listening(pid, port):
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def start(kind, exe, tmp, root, port, conns, framing, maxopen, tls=None):
    """tls: (CA, certificate, key) paths for a TLS receiver."""
    env = dict(os.environ)
    if kind == "daemon":
        # Files for every connection, so no trial measures evictions.
        cmd = [exe["daemon"], "--port", str(port), "--rootdir", root,
               "--pidfile", os.path.join(tmp, "pid"), "--maxopen", str(maxopen), "--maxconns", str(conns + 10),
               "--maxopenspersec", "1000000"]
        cmd += ["--tlsport", str(port), "--tlscert", tls[1], "--tlskey", tls[2]] if tls else ["--tcpport", str(port)]
    elif kind.startswith("rsyslog"):
        rsyslogd, libdir, moddir = compare.rsyslog_paths()
        cmd = [rsyslogd, "-n", "-f", rsyslog_conf(tmp, root, port, conns, kind.split("-")[1], tls),
               "-i", os.path.join(tmp, "pid"), "-M", moddir]
        env["LD_LIBRARY_PATH"] = libdir
    else:
        sbin, libdirs, moddir = compare.syslogng_paths()
        cmd = [sbin, "-F", "--stderr", "--no-caps", "-f", syslogng_conf(tmp, root, port, conns, framing, tls),
               "-p", os.path.join(tmp, "pid"), "-R", os.path.join(tmp, "persist"), "-c", os.path.join(tmp, "ctl"),
               "--module-path", moddir]
        env["LD_LIBRARY_PATH"] = ":".join(libdirs)
    with open(os.path.join(tmp, "stdout"), "w") as out, open(os.path.join(tmp, "stderr"), "w") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                preexec_fn=lambda: (os.sched_setaffinity(0, {compare.RECV_CPU}),
                                                    raise_nofile()))
    limit = time.monotonic() + 15
    while not tcp_listening(proc.pid, port):
        if proc.poll() is not None or time.monotonic() > limit:
            return proc, "receiver not listening (status %s): %s" % (
                proc.poll(), open(os.path.join(tmp, "stderr")).read()[-500:])
        time.sleep(0.02)
    return proc, None


def raise_nofile():
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wait_still(proc, root, limit=900):
    """Until the files stand still for half a second and the receiver neither runs nor waits."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        size = compare.tree_bytes(root)
        busy = compare.thread_stats(proc.pid)[1]
        if size != last or busy:
            last, since = size, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return since
        time.sleep(0.05)
    return None


def verify(root, conns, per_conn):
    """(stored, out of order, malformed) over every connection's file."""
    stored = disorder = bad = 0
    for k in range(conns):
        a = addr(k)
        d = os.path.join(root, a)
        expect = 0
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                for line in f:
                    m = RECORD_RE.match(line.rstrip(b"\n"))
                    if not m or m.group(1).decode() != a or int(m.group(2)) != k % 100000:
                        bad += 1
                        continue
                    seq = int(m.group(3))
                    disorder += seq != expect
                    expect = seq + 1
                    stored += 1
    return stored, disorder, bad


def trial(kind, exe, args, conns, framing, tls=None, handshakes=0):
    """One receiver under one load; with handshakes, that many one-message connections of conns
    clients instead."""
    per_conn = 1 if handshakes else max(args.per_conn, args.messages // conns)
    sent_want = per_conn * conns
    tmp = tempfile.mkdtemp(prefix="corvashenmir-tcpbench-")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    for k in range(conns):
        os.mkdir(os.path.join(root, addr(k)))
    port = run.free_port()
    if handshakes:
        sent_want = handshakes
    row = {"kind": kind, "conns": conns, "framing": framing, "sent": sent_want, "error": None, "stored": 0,
           "disorder": 0, "bad": 0}
    proc, err = start(kind, exe, tmp, root, port, conns, framing, max(conns + 10, 50), tls)
    try:
        if err:
            row["error"] = err
            return row
        sched0 = compare.sched_ns(proc.pid)
        t0 = time.monotonic()
        cmd = [exe["tcpload"], "--port", str(port), "--conns", str(conns), "--count", str(per_conn),
               "--size", str(args.size), "--framing", framing, "--seconds", str(args.seconds),
               "--tls", "1" if tls else "0"]
        if handshakes:
            cmd += ["--handshakes", str(handshakes)]
        load = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=lambda: raise_nofile())
        if load.returncode != 0:
            row["error"] = "load: " + (load.stdout + load.stderr).strip()[-300:]
        m = re.search(r"rate=(\d+)", load.stdout)
        row["load_rate"] = float(m.group(1)) if m else 0.0
        still = wait_still(proc, root)
        if still is None:
            row["error"] = row["error"] or "files still growing after 900 s"
            still = time.monotonic()
        row["seconds"] = still - t0
        row["sched"] = (compare.sched_ns(proc.pid) - sched0) / 1e9
        row["hwm_kb"] = run.proc_hwm_kb(proc.pid)
    finally:
        status = run.stop(proc, 60)
    if status != 0 and row["error"] is None:
        row["error"] = "receiver stop status %s" % status
    row["stored"], row["disorder"], row["bad"] = verify(root, conns, per_conn)
    if handshakes:
        # Each client's rounds send message 0 again: only the count tells.
        row["disorder"] = 0
    if not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return row


def udp_backlog(exe, args):
    """The daemon's CPU per datagram of bench/compare.py's backlog load, in this run."""
    ns = argparse.Namespace(keep=False, sources=100, size=args.size, backlog=args.udp_backlog, daemon_arg=[],
                            baseline_arg=None, scheme="host", senders=1, batch=32, pin=True,
                            flood_sender="segmented", unknown_sources=0)
    with compare.raised_rmem(compare.backlog_rmem(args.udp_backlog, args.size)):
        t = compare.run_trial("daemon", "backlog", exe, ns, count=args.udp_backlog, maxopen=200)
    if not t.ok:
        log("UDP backlog trial: %s" % "; ".join(t.errors))
    return (t.sched * 1e6 / t.kept if t.kept else None), t.ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(run.REPO, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--receivers", default=",".join(RECEIVERS))
    ap.add_argument("--conns", default="1,100,5000", help="comma list of connection counts")
    ap.add_argument("--messages", type=int, default=1000000, help="messages per trial, shared by the connections")
    ap.add_argument("--per-conn", type=int, default=1000, help="messages of one connection at least")
    ap.add_argument("--size", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=900, help="time limit of one load")
    ap.add_argument("--udp-backlog", type=int, default=300000, help="datagrams of the UDP backlog figure")
    ap.add_argument("--tls", action="store_true", help="the loads over TLS 1.3, and the handshake rates")
    ap.add_argument("--handshakes", type=int, default=20000, help="connections of each handshake trial")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    kinds = [k for k in args.receivers.split(",") if k]
    if set(kinds) - set(RECEIVERS):
        sys.exit("receivers: " + ", ".join(RECEIVERS))
    if args.tls:
        kinds = [k for k in kinds if k in TLS_RECEIVERS]
        if args.conns == "1,100,5000":
            args.conns = "1,100,2000"
    counts = [int(c) for c in args.conns.split(",") if c]
    if not (all(1 <= c <= 10000 for c in counts) and 1000 <= args.messages <= 10000000 and 18 <= args.size <= 4096
            and 1 <= args.per_conn <= 10000 and 1 <= args.seconds <= 3600):
        sys.exit("conns 1..10000, messages 1k..10M, per-conn 10k, size 18..4096 and an hour keep a run bounded")
    if os.geteuid() != 0:
        sys.exit("the UDP backlog figure raises net.core.rmem_default: run as root")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    os.sched_setaffinity(0, {compare.SEND_CPU})
    args.daemon_arg = []
    exe = run.build(args)
    exe["tcpload"] = os.path.join(args.build_dir, "bench", "corvashenmir_tcpload")
    others = ["rsyslog"] if any(k.startswith("rsyslog") for k in kinds) else []
    others += ["syslog-ng"] if "syslog-ng" in kinds else []
    compare.fetch_others(others)
    if args.tls and "rsyslog-imtcp" in kinds:
        fetch_rsyslog_ossl()
    certs = tempfile.mkdtemp(prefix="corvashenmir-tcpbench-certs-")
    tls = {}
    if args.tls:
        make_certs(certs)
        tls = {kind: (os.path.join(certs, "ca.pem"), os.path.join(certs, kind + ".pem"),
                      os.path.join(certs, kind + ".key")) for kind in ("ecdsa", "rsa")}
    log("%d cpus, load average %s; %d messages of %d bytes per trial, at least %d a connection, receiver on "
        "cpu %d, sender on cpu %d" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]),
                                      args.messages, args.size, args.per_conn, compare.RECV_CPU, compare.SEND_CPU))
    rows = []
    for conns in counts:
        for kind in kinds:
            lf = conns == 100 and kind in ("daemon", "syslog-ng") and not args.tls
            for framing in ["octet"] + (["lf"] if lf else []):
                r = trial(kind, exe, args, conns, framing, tls.get("ecdsa"))
                rows.append(r)
                log("%s C=%d %s: %s" % (kind, conns, framing, r))
    shakes = []
    if args.tls:
        for key in ("rsa", "ecdsa"):
            for kind in kinds:
                r = trial(kind, exe, args, 200, "octet", tls[key], args.handshakes)
                r["key"] = key
                shakes.append(r)
                log("%s handshakes %s: %s" % (kind, key, r))
    # The plain TCP figure beside the TLS ones, in the same run.
    tcp_rows = [trial("daemon", exe, args, c, "octet") for c in counts] if args.tls and "daemon" in kinds else []
    shutil.rmtree(certs, ignore_errors=True)
    udp_us, udp_ok = udp_backlog(exe, args) if "daemon" in kinds else (None, True)

    log("\n| receiver | C | framing | stored of sent | out of order | CPU us/msg | msg/s | peak RSS MiB |")
    log("|---|---:|---|---:|---:|---:|---:|---:|")
    for r in rows:
        if r.get("seconds") is None:
            log("| %s | %d | %s | failed: %s | | | | |" % (RECEIVERS[r["kind"]], r["conns"], r["framing"], r["error"]))
            continue
        log("| %s | %d | %s | %d of %d%s | %d | %.2f | %.0f | %.1f |" % (
            RECEIVERS[r["kind"]], r["conns"], r["framing"], r["stored"], r["sent"],
            "" if r["bad"] == 0 else " (%d malformed)" % r["bad"], r["disorder"],
            r["sched"] * 1e6 / max(1, r["stored"]), r["sent"] / r["seconds"], (r["hwm_kb"] or 0) / 1024))
    if shakes:
        log("\n| receiver | server key | handshakes a second | CPU us/handshake | stored of sent |")
        log("|---|---|---:|---:|---:|")
        for r in shakes:
            log("| %s | %s | %.0f | %.0f | %d of %d%s |" % (
                RECEIVERS[r["kind"]], "RSA-2048" if r["key"] == "rsa" else "ECDSA P-256", r.get("load_rate", 0),
                r.get("sched", 0) * 1e6 / max(1, r["sent"]), r["stored"], r["sent"],
                "" if not r["error"] else " (%s)" % r["error"][:80]))
    for r in tcp_rows:
        log("daemon over plain TCP in the same run, C=%d: %.2f us/msg" % (r["conns"], r["sched"] * 1e6 / max(1, r["stored"])))
    if udp_us is not None:
        log("\ndaemon UDP backlog in the same run: %.2f us/datagram%s" % (udp_us, "" if udp_ok else " (trial failed)"))
    failed = [r for r in rows + shakes if r["kind"] == "daemon" and
              (r["error"] or r["stored"] != r["sent"] or r["disorder"])]
    for r in failed:
        log("FAIL: daemon C=%d %s: %s" % (r["conns"], r["framing"], r["error"] or "stored %d of %d, %d out of order"
                                         % (r["stored"], r["sent"], r["disorder"])))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
