#!/usr/bin/python3
# Makes the workflow documents the task fetch tests serve, under tests/data/workflow/fetch/: the same document as
# plain JSON, as YAML, as a JWS signed with the test suite's P-256 key (tests/data/jws/ec256.key, made by
# genjwsfixtures.py, named "ec-256" as in its key set jwks.json; python3-jwt and python3-cryptography), and as a JWS
# whose payload was changed after signing.
import base64
import json
import os
import sys

import jwt
from cryptography.hazmat.primitives import serialization

out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/workflow/fetch"
key_path = sys.argv[2] if len(sys.argv) > 2 else "tests/data/jws/ec256.key"
os.makedirs(out, exist_ok=True)
with open(key_path, "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)

document = {"load": {"type": "TestPass", "status": "loaded"}, "start": {"type": "TestFail"}}
claims = dict(document, exp=4102444800)  # 2100-01-01


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def write(name, text):
    with open(os.path.join(out, name), "w") as f:
        f.write(text)


write("doc.json", json.dumps(document, indent=2) + "\n")
write("doc.yaml", "load:\n  type: TestPass\n  status: loaded\nstart:\n  type: TestFail\n")
token = jwt.encode(claims, key, algorithm="ES256", headers={"kid": "ec-256"})
write("doc.jws", token)
header, _, signature = token.split(".")
forged = dict(claims, start={"type": "TestPass"})
write("forged.jws", ".".join([header, b64url(json.dumps(forged).encode()), signature]))
