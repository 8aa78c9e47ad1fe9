# Writes global.yaml's workflow into the folder given, in names without an extension so that only the server's
# Content-Type can tell their kind: "unsigned-yaml", "unsigned-xml" (a start task alone), "unsigned-json", and "signed":
# a JWS of the workflow signed RS256 by the test PKI's leaf key, its chain (leaf, intermediate) in "x5c".
import base64
import json
import os
import sys

import jwt
import yaml
from cryptography import x509
from cryptography.hazmat.primitives import serialization

data = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
out = sys.argv[1]
with open(os.path.join(data, "workflow", "global.yaml"), encoding="utf-8") as f:
    text = f.read()
document = yaml.safe_load(text)


def write(name, content):
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        f.write(content)


def der(name):
    with open(os.path.join(data, "x509", name + ".pem"), "rb") as f:
        return x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)


write("unsigned-yaml", text)
write("unsigned-xml", "<start><type>TestPass</type><status>Working</status></start>")
write("unsigned-json", json.dumps(document))
with open(os.path.join(data, "x509", "leaf.key"), "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)
chain = [base64.b64encode(der(name)).decode() for name in ("leaf", "inter")]
write("signed", jwt.encode(document, key, algorithm="RS256", headers={"x5c": chain}))
