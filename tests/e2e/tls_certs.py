"""A certificate factory for the TLS tests: a small PKI made once per test
session with the openssl command, in a directory only this process can read.

    root -> intermediate -> server      (RSA, localhost and 127.0.0.1, serverAuth)
                         -> second      (ECDSA P-256, second.test, serverAuth)
                         -> client      (RSA, clientAuth; the "listed" client)
                         -> unlisted    (RSA, clientAuth; listed nowhere)
                         -> expired     (RSA, localhost and 127.0.0.1, expired)
    selfsigned                          (RSA, localhost and 127.0.0.1, both usages)

Each certificate has its PEM file alone (`cert`), with the intermediate after
it where it has one (`chain`), its key and its DER bytes."""

import copy
import json
import os
import ssl
import subprocess
from dataclasses import dataclass

import pytest

_REQ_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
"""

_EXTENSIONS = """\
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[second]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:second.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[selfsigned]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
"""


@dataclass(frozen=True)
class Cert:
    name: str
    cert: str   # the certificate alone
    chain: str  # the certificate, then the intermediate when it has one
    key: str
    der: bytes
    pem: str    # the text of `cert`


class TlsCerts:
    """Builds every certificate into `directory` (mode 0700, files 0600)."""

    def __init__(self, directory):
        self.dir = str(directory)
        os.chmod(self.dir, 0o700)
        self._serial = 1000
        self._req_config = self._write("req.cnf", _REQ_CONFIG)
        self._extensions = self._write("ext.cnf", _EXTENSIONS)
        self.root = self._make("root", "/CN=Kelvane Test Root", "ca", None, days=30)
        self.intermediate = self._make("intermediate", "/CN=Kelvane Test Intermediate",
                                       "intermediate", self.root, days=30)
        self.server = self._make("server", "/CN=localhost", "server", self.intermediate)
        self.second = self._make("second", "/CN=second.test", "second", self.intermediate,
                                 ecdsa=True)
        self.client = self._make("client", "/CN=listed client", "client", self.intermediate)
        self.unlisted = self._make("unlisted", "/CN=unlisted client", "client",
                                   self.intermediate)
        # notAfter one day before notBefore: expired from the start.
        self.expired = self._make("expired", "/CN=localhost", "server", self.intermediate,
                                  days=-1)
        self.selfsigned = self._make("selfsigned", "/CN=localhost", "selfsigned", None)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        """A further file of the test's own, readable by this process only."""
        return self._write(name, text)

    def _write(self, name, text):
        path = self.path(name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)

    def _make(self, name, subject, section, issuer, days=7, ecdsa=False):
        key = self.path(f"{name}.key")
        csr = self.path(f"{name}.csr")
        cert = self.path(f"{name}.pem")
        if ecdsa:
            self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-out", key)
        else:
            self._openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                          "-out", key)
        self._openssl("req", "-new", "-config", self._req_config, "-key", key, "-subj", subject,
                      "-out", csr)
        self._serial += 1
        signing = (["-signkey", key] if issuer is None
                   else ["-CA", issuer.cert, "-CAkey", issuer.key])
        self._openssl("x509", "-req", "-in", csr, *signing, "-set_serial", str(self._serial),
                      "-days", str(days), "-sha256", "-extfile", self._extensions,
                      "-extensions", section, "-out", cert)
        os.remove(csr)
        for path in (key, cert):
            os.chmod(path, 0o600)
        with open(cert) as f:
            pem = f.read()
        chain = cert
        if issuer is not None and issuer.name == "intermediate":
            with open(issuer.cert) as f:
                chain = self._write(f"{name}-chain.pem", pem + f.read())
        return Cert(name, cert, chain, key, ssl.PEM_cert_to_DER_cert(pem), pem)


def key_pair(cert):
    """A "certs" entry naming a certificate's chain file and its key."""
    return {"cert": cert.chain, "key": cert.key}


def _read(path):
    with open(path) as f:
        return f.read()


def with_pem_texts(tunnels):
    """The tunnels as the starting process hands them to the daemon: each
    certificate, key and CA file's text written in beside its name. Entries
    that already carry "cert_pem" keep it, so a test can hand over a broken
    text; "ca_pem" is built from "ca" unless given."""
    tunnels = copy.deepcopy(tunnels)
    for tunnel in tunnels:
        for side in (tunnel["listen"], tunnel["connect"]):
            for pair in side.get("certs") or []:
                if "cert_pem" not in pair:
                    pair["cert_pem"] = _read(pair["cert"])
                    pair["key_pem"] = _read(pair["key"])
            if "ca_pem" not in side:
                side["ca_pem"] = [{"cert": name, "cert_pem": _read(name)}
                                  for name in side.get("ca") or []]
    return tunnels


def write_handoff(path, tunnels):
    """A hand-off file for `--daemon --config`, readable by this process only."""
    text = json.dumps({"user": "", "group": "", "tunnels": with_pem_texts(tunnels)})
    fd = os.open(str(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return str(path)


@pytest.fixture(scope="session")
def tls_certs(tmp_path_factory):
    return TlsCerts(tmp_path_factory.mktemp("certs"))
