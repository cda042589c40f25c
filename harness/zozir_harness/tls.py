"""A self-signed certificate made for one run: for an address and any
host names, its key readable by whoever made it alone.  scripts/serve
serves HTTPS with one at an address other machines reach, and the tests
make their own."""

import base64
import hashlib
import os
import ssl
import subprocess

# Days it stays valid: a run's, with room for a clock that is off.
DAYS = 7


class Certificate:
    def __init__(self, directory, address, names=(), rsa=False):
        """A P-256 key, or with rsa an RSA key of 2048 bits, as most
        deployers have."""
        os.makedirs(directory, mode=0o700, exist_ok=True)
        self.cert = os.path.join(directory, "cert.pem")
        self.key = os.path.join(directory, "key.pem")
        key = (["-newkey", "rsa:2048"] if rsa else
               ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
        subprocess.run(["openssl", "req", "-x509", *key, "-noenc",
                        "-days", str(DAYS), "-subj", f"/CN={address}",
                        "-addext", "subjectAltName=" + ",".join(
                            [f"IP:{address}", *(f"DNS:{n}" for n in names)]),
                        "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        os.chmod(self.key, 0o600)

    def der(self):
        with open(self.cert) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())

    def fingerprint(self):
        """SHA-256 of the certificate, as a browser shows it."""
        return ":".join(f"{b:02X}" for b in hashlib.sha256(self.der()).digest())

    def spki_hash(self):
        """Base64 of the SHA-256 of its public key, as Chromium's
        --ignore-certificate-errors-spki-list takes it."""
        spki = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-pubkey"],
                              check=True, capture_output=True).stdout
        body = b"".join(line for line in spki.splitlines() if not line.startswith(b"-----"))
        return base64.b64encode(hashlib.sha256(base64.b64decode(body)).digest()).decode()
