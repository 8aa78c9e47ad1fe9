#!/usr/bin/python3
# Makes the JWS fixtures under tests/data/jws/ with python3-jwt and python3-cryptography: tokens signed with HMAC, RSA
# and ECDSA at 256, 384 and 512 bits, tokens that name their key by "kid", "x5t" or an "x5c" chain of the test PKI
# (tests/data/x509/, made by gencertfixtures.sh first), the key set that holds their public keys, and the keys the key
# store reads. Output: tokens.txt ("name token" lines), jwks.json, hmac.b64, rsa.spki.b64, ec256.spki.b64.
import base64
import hashlib
import json
import os
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/jws"
pki = sys.argv[2] if len(sys.argv) > 2 else "tests/data/x509"
os.makedirs(out, exist_ok=True)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint(value):
    return b64url(value.to_bytes((value.bit_length() + 7) // 8, "big"))


def key_file(name, make):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(make().private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def spki_b64(key):
    return base64.b64encode(key.public_key().public_bytes(serialization.Encoding.DER,
                                                          serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


secret = b"a shared secret of the test suite, 32+ bytes long"
rsa_key = key_file("rsa.key", lambda: rsa.generate_private_key(65537, 2048))
curves = {256: ec.SECP256R1(), 384: ec.SECP384R1(), 512: ec.SECP521R1()}
ec_keys = {bits: key_file("ec%d.key" % bits, lambda c=curve: ec.generate_private_key(c)) for bits, curve in curves.items()}

with open(os.path.join(pki, "leaf.key"), "rb") as f:
    leaf_key = serialization.load_pem_private_key(f.read(), None)
chain = []
for name in ("leaf", "inter"):
    with open(os.path.join(pki, name + ".pem"), "rb") as f:
        chain.append(x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER))
x5c = [base64.b64encode(der).decode() for der in chain]
leaf_s256 = b64url(hashlib.sha256(chain[0]).digest())
leaf_s1 = b64url(hashlib.sha1(chain[0]).digest())

far, past = 4102444800, 946684800  # 2100-01-01 and 2000-01-01
claims = {"iss": "xjq-test", "sub": "catalog", "exp": far}
tokens = []


def add(name, payload, key, alg, headers=None):
    tokens.append((name, jwt.encode(payload, key, algorithm=alg, headers=headers)))


for bits in (256, 384, 512):
    add("hs%d" % bits, claims, secret, "HS%d" % bits)
    add("rs%d" % bits, claims, rsa_key, "RS%d" % bits, {"kid": "rsa-1"})
    add("es%d" % bits, claims, ec_keys[bits], "ES%d" % bits, {"kid": "ec-%d" % bits})
add("rs256-raw", claims, rsa_key, "RS256")
add("es256-raw", claims, ec_keys[256], "ES256")
add("rs256-x5t", claims, rsa_key, "RS256", {"kid": "no-such-key", "x5t": "rsa-1-sha1"})
add("x5c", claims, leaf_key, "RS256", {"x5c": x5c})
add("x5c-empty", claims, leaf_key, "RS256", {"x5c": []})
add("hs256-kid", claims, secret, "HS256", {"kid": "hmac"})
add("exp-past", dict(claims, exp=past), secret, "HS256")
add("no-exp", {"iss": "xjq-test"}, secret, "HS256")
add("nbf-future", dict(claims, nbf=far), secret, "HS256")
add("nbf-past", dict(claims, nbf=past), secret, "HS256")
tokens.append(("none", jwt.encode(claims, None, algorithm="none")))

# An "alg" spelled in lower case, signed by hand since the library will not write it.
head = b64url(json.dumps({"alg": "hs256", "typ": "JWT"}).encode())
body = b64url(json.dumps(claims).encode())
mac = hmac.HMAC(secret, hashes.SHA256())
mac.update(("%s.%s" % (head, body)).encode())
tokens.append(("hs256-lower", "%s.%s.%s" % (head, body, b64url(mac.finalize()))))

with open(os.path.join(out, "tokens.txt"), "w") as f:
    for name, token in tokens:
        f.write("%s %s\n" % (name, token))

rsa_public = rsa_key.public_key().public_numbers()
leaf_public = leaf_key.public_key().public_numbers()
keys = [
    {"kty": "RSA", "use": "enc", "alg": "RS256", "kid": "rsa-1", "e": uint(65537), "n": uint(leaf_public.n)},
    {"kty": "RSA", "use": "sig", "alg": "rs256", "kid": "rsa-1", "x5t": "rsa-1-sha1", "e": uint(rsa_public.e),
     "n": uint(rsa_public.n)},
    {"kty": "RSA", "use": "sig", "alg": "RS384", "kid": "rsa-1", "e": uint(rsa_public.e), "n": uint(rsa_public.n)},
    {"kty": "RSA", "use": "sig", "alg": "RS512", "kid": "rsa-1", "e": uint(rsa_public.e), "n": uint(rsa_public.n)},
    {"kty": "RSA", "use": "sig", "alg": "RS256", "kid": "leaf", "x5t#S256": leaf_s256, "x5t": leaf_s1,
     "e": uint(leaf_public.e), "n": uint(leaf_public.n)},
]
for bits, key in ec_keys.items():
    numbers = key.public_key().public_numbers()
    keys.append({"kty": "EC", "use": "sig", "alg": "ES%d" % bits, "kid": "ec-%d" % bits, "x": uint(numbers.x),
                 "y": uint(numbers.y)})
with open(os.path.join(out, "jwks.json"), "w") as f:
    json.dump({"keys": keys}, f, indent=1)
    f.write("\n")

with open(os.path.join(out, "hmac.b64"), "w") as f:
    f.write(base64.b64encode(secret).decode() + "\n")
with open(os.path.join(out, "rsa.spki.b64"), "w") as f:
    f.write(spki_b64(rsa_key) + "\n")
with open(os.path.join(out, "ec256.spki.b64"), "w") as f:
    f.write(spki_b64(ec_keys[256]) + "\n")
