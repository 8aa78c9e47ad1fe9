#!/usr/bin/python3
"""The repository documents the alias and catalog tests serve, under tests/data/repository/:

    alias.json                 repository names mapped to remote build ids
    base/R/catalog.json        the plain catalog of build R, its "config" holding "remote" connections: httpPiece
                               stores of each stored form, an "http" store of the build's files (files/R/) and a
                               "mux" of them
    base/R/L/catalog.json      the update-path catalog from build L to build R
    alias.jws, catalog.jws     the alias signed ES256 (kid "ec-256") and the plain catalog signed RS256 (kid
                               "rsa-1") with the test suite's keys (tests/data/jws, made by genjwsfixtures.py)
    expired.jws                the plain catalog signed ES256 with an "exp" in the past

mkrepodocs.py [OUTDIR] [KEYDIR]   (python3-jwt and python3-cryptography)
mkrepodocs.py --sign METAFILE OUT [KEYDIR]
    Writes OUT, the metafile signed ES256 (kid "ec-256"), and OUT with ".expired" before its extension, the same
    with an "exp" in the past.
"""
import json
import os
import sys

import jwt
from cryptography.hazmat.primitives import serialization

REMOTE, LOCAL = "build2", "build1"
FORMS = [("padded", "pad"), ("compact", ""), ("gzip", "pad,gzip"), ("aes256", "pad,aes256")]

signing = len(sys.argv) > 1 and sys.argv[1] == "--sign"
args = sys.argv[2:] if signing else sys.argv[1:]
out = args[0] if args else "tests/data/repository"
keys = (args[2] if len(args) > 2 else "tests/data/jws") if signing else (args[1] if len(args) > 1 else "tests/data/jws")


def key(name):
    with open(os.path.join(keys, name), "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def write(name, text):
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def catalog(build, source=None):
    stores = {form: {"type": "httpPiece", "flags": flags, "url": "{baseUrl}" + form + "/", "source": source or ""}
              for form, flags in FORMS}
    stores["http"] = {"type": "http", "url": "{baseUrl}files/" + build + "/"}
    stores["mux"] = {"type": "mux", "stores": ["padded", "http"]}
    return {"id": build, "metafile": "{baseUrl}" + build + ".json", "config": {"remote": stores}}


if signing:
    with open(args[0]) as f:
        metafile = json.load(f)
    stem, extension = os.path.splitext(args[1])
    for path, expiry in ((args[1], 4102444800), (stem + ".expired" + extension, 946684800)):
        with open(path, "w") as f:
            f.write(jwt.encode(dict(metafile, exp=expiry), key("ec256.key"), algorithm="ES256",
                               headers={"kid": "ec-256"}))
    sys.exit(0)

alias = {"repo": REMOTE, "other": "build9"}
plain = catalog(REMOTE)
write("alias.json", json.dumps(alias, indent=1) + "\n")
write("base/%s/catalog.json" % REMOTE, json.dumps(plain, indent=1) + "\n")
write("base/%s/%s/catalog.json" % (REMOTE, LOCAL), json.dumps(catalog(REMOTE, LOCAL), indent=1) + "\n")
write("alias.jws", jwt.encode(dict(alias, exp=4102444800), key("ec256.key"), algorithm="ES256",
                              headers={"kid": "ec-256"}))
write("catalog.jws", jwt.encode(dict(plain, exp=4102444800), key("rsa.key"), algorithm="RS256",
                                headers={"kid": "rsa-1"}))
write("expired.jws", jwt.encode(dict(plain, exp=946684800), key("ec256.key"), algorithm="ES256",
                                headers={"kid": "ec-256"}))
