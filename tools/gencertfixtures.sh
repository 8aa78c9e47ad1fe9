#!/bin/sh
# Makes the test PKI under tests/data/x509/ with openssl: a root with an intermediate and leaves under it, an expired
# leaf, an unknown root, a loop pair, two intermediates of one subject (the first with the wrong key), issuers that
# must not issue (CA:FALSE, no keyCertSign, a path length exceeded), a critical subjectAltName, a version 1
# certificate, addresses among the alternative names, a validity written as GeneralizedTime, and certificates signed
# with DSA, SHA-1 and Ed25519. Every file is PEM; keys sit beside them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-tests/data/x509}
mkdir -p "$out"
cd "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rsa() { [ -f "$1.key" ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
ec() { [ -f "$1.key" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$2" -out "$1.key" 2>/dev/null; }

# ext NAME TEXT: an extension section file.
ext() { printf '[x]\n%s\n' "$2" > "$work/$1.ext"; }
ext ca 'basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash'
ext pathlen0 'basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign'
ext notca 'basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyCertSign'
ext nosign 'basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature'
ext leaf 'basicConstraints=CA:FALSE
subjectAltName=DNS:www.example.test,DNS:*.example.test'
ext critsan 'subjectAltName=critical,DNS:crit.example.test'
ext orgonly 'subjectAltName=DNS:org.example.test'
ext wild 'subjectAltName=DNS:*,DNS:*.test,DNS:w*.other.test,DNS:a.*.example.test,DNS:*.Wild.Example.Test'
ext ipsan 'subjectAltName=IP:192.0.2.10,IP:2001:db8::1,DNS:www.example.test,DNS:192.0.2.11'

# root NAME SUBJECT SERIAL: a self-signed CA.
root() {
    openssl req -x509 -new -key "$1.key" -subj "$2" -days 7300 -set_serial "$3" -sha256 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}
# issue NAME SUBJECT ISSUER EXT DIGEST SERIAL: a certificate for NAME.key signed by ISSUER.
issue() {
    openssl req -new -key "$1.key" -subj "$2" -out "$work/$1.csr"
    openssl x509 -req -in "$work/$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$6" -days 3650 "-$5" \
        -extfile "$work/$4.ext" -extensions x -out "$1.pem" 2>/dev/null
}

rsa root
root root "/O=Example Test/CN=Example Test Root" 1
ec inter prime256v1
issue inter "/O=Example Test/OU=Issuing/CN=Example Test Intermediate" root ca sha256 2
rsa leaf
issue leaf "/O=Example Test/CN=www.example.test" inter leaf sha256 3

# The expired leaf and one dated from 2050 on, which GeneralizedTime writes.
mkdir -p "$work/ca"
: > "$work/ca/index.txt"
echo 10 > "$work/ca/serial"
printf '[x]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:old.example.test\n' > "$work/dated.ext"
dated() {
    CA_DIR="$work/ca" openssl ca -batch -config "$here/../tests/data/x509/ca.cnf" -cert root.pem -keyfile root.key \
        -in "$work/$1.csr" -startdate "$2" -enddate "$3" -extfile "$work/dated.ext" -extensions x -notext \
        -out "$1.pem" 2>/dev/null
}
rsa expired
openssl req -new -key expired.key -subj "/CN=old.example.test" -out "$work/expired.csr" 2>/dev/null
dated expired 20100101000000Z 20110101000000Z
rsa late
openssl req -new -key late.key -subj "/CN=late.example.test" -out "$work/late.csr" 2>/dev/null
dated late 20500101000000Z 20510101000000Z

# A root nobody trusts and a leaf under it.
rsa other
root other "/O=Nobody/CN=Unknown Root" 5
rsa otherleaf
issue otherleaf "/CN=www.example.test" other leaf sha256 6

# Two CAs that name each other as issuer.
ec loopa prime256v1
ec loopb prime256v1
cp loopa.key "$work/loopa0.key"
cp loopb.key "$work/loopb0.key"
root "$work/loopa0" "/CN=Loop A" 7
root "$work/loopb0" "/CN=Loop B" 8
issue loopa "/CN=Loop A" "$work/loopb0" ca sha256 9
issue loopb "/CN=Loop B" "$work/loopa0" ca sha256 10

# Two intermediates with one subject; the leaf is signed by the second one's key.
rsa twinwrong
rsa twinright
issue twinwrong "/O=Example Test/CN=Twin CA" root ca sha256 20
issue twinright "/O=Example Test/CN=Twin CA" root ca sha256 21
rsa twinleaf
issue twinleaf "/CN=www.example.test" twinright leaf sha256 22

# Issuers that must not issue.
rsa notca
issue notca "/O=Example Test/CN=Not A CA" root notca sha256 30
rsa notcaleaf
issue notcaleaf "/CN=www.example.test" notca leaf sha256 31
rsa nosign
issue nosign "/O=Example Test/CN=No Certificate Signing" root nosign sha256 32
rsa nosignleaf
issue nosignleaf "/CN=www.example.test" nosign leaf sha256 33
rsa pathlen0
issue pathlen0 "/O=Example Test/CN=Path Length Zero" root pathlen0 sha256 34
rsa pathsub
issue pathsub "/O=Example Test/CN=Below Path Length Zero" pathlen0 ca sha256 35
rsa pathleaf
issue pathleaf "/CN=www.example.test" pathsub leaf sha256 36
rsa pathdirect
issue pathdirect "/CN=www.example.test" pathlen0 leaf sha256 37

# Names: a critical subjectAltName, an organization without a common name, wildcards a host must not match but one,
# and a version 1 certificate.
rsa critsan
issue critsan "/CN=Critical Leaf" inter critsan sha256 40
rsa orgonly
issue orgonly "/O=Example Org" inter orgonly sha256 41
rsa wild
issue wild "/CN=wild.example.test" inter wild sha256 43
rsa ipsan
issue ipsan "/CN=192.0.2.12" inter ipsan sha256 44
rsa v1
openssl req -new -key v1.key -subj "/O=Example Test/CN=v1.example.test" -out "$work/v1.csr" 2>/dev/null
openssl x509 -req -in "$work/v1.csr" -CA root.pem -CAkey root.key -set_serial 42 -days 3650 -sha256 \
    -out v1.pem 2>/dev/null

# Signature algorithms the system does not accept or digests its stores refuse.
[ -f dsa.key ] || { openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out "$work/dsa.param" \
    2>/dev/null && openssl genpkey -paramfile "$work/dsa.param" -out dsa.key 2>/dev/null; }
openssl req -x509 -new -key dsa.key -subj "/CN=DSA Signed" -days 3650 -sha1 -out dsa.pem 2>/dev/null
[ -f ed25519.key ] || openssl genpkey -algorithm ED25519 -out ed25519.key 2>/dev/null
openssl req -x509 -new -key ed25519.key -subj "/CN=Ed25519 Signed" -days 3650 -out ed25519.pem 2>/dev/null
rsa sha1
issue sha1 "/CN=sha1.example.test" root leaf sha1 50

rm -f ./*.srl
# The intermediate and the leaf in one bag, as a server sends them.
cat leaf.pem inter.pem > bundle.pem
