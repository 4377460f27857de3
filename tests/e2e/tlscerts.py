# SPDX-License-Identifier: BSD-2-Clause
"""Certificates for the TLS tests, made with the openssl command into a
directory: a CA and another CA, the server's (localhost), a good client, a
client of the other CA, an expired client, a client whose name is not
permitted, a client without a name beside its common name, and self-signed
clients for the fingerprint mode. ECDSA P-256 keys, made in milliseconds;
an RSA-2048 server key, a server certificate that ends within 30 days and
an expired one too."""

import os
import shutil
import subprocess

OPENSSL = shutil.which("openssl")
FAKETIME = shutil.which("faketime")


def _run(args, cwd, faked=None):
    cmd = ([FAKETIME, faked] if faked else []) + [OPENSSL] + args
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(d, name, rsa=False):
    if rsa:
        _run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", name + ".key"], d)
    else:
        _run(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"], d)


def _ca(d, name):
    _key(d, name)
    _run(["req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-days", "3650",
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
          "-out", name + ".pem"], d)


def _signed(d, name, ca, cn, san=None, eku="clientAuth", days="30", faked=None, rsa=False):
    _key(d, name, rsa)
    _run(["req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr"], d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        if san:
            f.write("subjectAltName=%s\n" % san)
        if eku:
            f.write("extendedKeyUsage=%s\n" % eku)
        f.write("basicConstraints=CA:FALSE\n")
    _run(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
          "-days", days, "-extfile", ext, "-out", name + ".pem"], d, faked)


def _self_signed(d, name, cn):
    _key(d, name)
    _run(["req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-days", "30",
          "-addext", "extendedKeyUsage=clientAuth", "-out", name + ".pem"], d)


def fingerprint(d, name):
    out = subprocess.run([OPENSSL, "x509", "-in", os.path.join(d, name + ".pem"), "-noout", "-fingerprint",
                          "-sha256"], check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def make(d):
    """Makes every certificate in d; returns None, or why it cannot."""
    if not OPENSSL:
        return "the openssl command is not installed"
    if not FAKETIME:
        return "faketime is not installed (the expired client is made in the past)"
    os.makedirs(d, exist_ok=True)
    _ca(d, "ca")
    _ca(d, "otherca")
    _signed(d, "server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth", days="365")
    _signed(d, "server-rsa", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth", days="365", rsa=True)
    _signed(d, "server-soon", "ca", "localhost", "DNS:localhost", "serverAuth", days="10")
    _signed(d, "client", "ca", "client", "DNS:client.example.net")
    _signed(d, "other", "otherca", "client", "DNS:client.example.net")
    _signed(d, "expired", "ca", "client", "DNS:client.example.net", days="1", faked="2024-01-01 00:00:00")
    _signed(d, "server-expired", "ca", "localhost", "DNS:localhost", "serverAuth", days="1",
            faked="2024-01-01 00:00:00")
    _signed(d, "stranger", "ca", "stranger", "DNS:stranger.example.org")
    _signed(d, "cnonly", "ca", "device7.example.net", None)
    _signed(d, "serveronly", "ca", "client", "DNS:client.example.net", eku="serverAuth")
    _self_signed(d, "device1", "device1")
    _self_signed(d, "device2", "device2")
    return None
