#!/bin/sh
# Makes the asymmetric-key fixtures under tests/data/crypto/ with openssl: RSA and EC keys, their public keys in
# SubjectPublicKeyInfo and bare forms, signatures over data.txt, and the e = 3 forgery table (tools/genforgery.py).
set -eu
tools=$(cd "$(dirname "$0")" && pwd)
out=${1:-tests/data/crypto}
mkdir -p "$out"
cd "$out"
printf 'The catalog that this signature covers.\n' > data.txt
for pair in 1024:sha256 2048:sha384 4096:sha512 2048:sha256; do
    bits=${pair%%:*}
    md=${pair##*:}
    key=rsa$bits
    [ -f $key.pem ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out $key.pem 2>/dev/null
    openssl pkey -in $key.pem -pubout -outform DER -out $key.spki.der
    openssl rsa -in $key.pem -RSAPublicKey_out -outform DER -out $key.pub.der 2>/dev/null
    openssl dgst -$md -sign $key.pem -out $key.$md.sig data.txt
done
openssl pkey -in rsa2048.pem -outform DER -out rsa2048.pkcs8.der
openssl rsa -in rsa2048.pem -traditional -outform DER -out rsa2048.pkcs1.der 2>/dev/null
for curve in prime256v1:sha256 secp384r1:sha384 secp521r1:sha512 secp256k1:sha256; do
    name=${curve%%:*}
    md=${curve##*:}
    [ -f $name.pem ] || openssl ecparam -name $name -genkey -noout -out $name.pem
    openssl ec -in $name.pem -pubout -outform DER -out $name.spki.der 2>/dev/null
    openssl ec -in $name.pem -pubout -conv_form compressed -outform DER -out $name.compressed.der 2>/dev/null
    openssl ec -in $name.pem -outform DER -out $name.key.der 2>/dev/null
    openssl dgst -$md -sign $name.pem -out $name.$md.sig data.txt
done
[ -f rsa-e3.pem ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 \
    -out rsa-e3.pem 2>/dev/null
openssl pkey -in rsa-e3.pem -pubout -outform DER -out rsa-e3.spki.der
openssl rsa -in rsa-e3.pem -noout -text 2>/dev/null | python3 "$tools/genforgery.py" data.txt > forgery.txt
