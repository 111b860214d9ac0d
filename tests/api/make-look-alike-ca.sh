#!/usr/bin/env bash
# Writes a look-alike of a CA certificate: the same subject and issuer name, serial number,
# validity-independent extensions and key identifier, but a key pair of its own, so it is
# self-signed by a different key. A client that recognises its trusted CA by name and serial
# alone would take this one for it. Usage: make-look-alike-ca.sh CA_PEM OUT_PEM
set -euo pipefail
ca=${1:?usage: make-look-alike-ca.sh CA_PEM OUT_PEM}
out=${2:?usage: make-look-alike-ca.sh CA_PEM OUT_PEM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$work/key.pem" 2>/dev/null
# Re-signing the CA's own certificate with the new key keeps every field but the key.
openssl x509 -in "$ca" -key "$work/key.pem" -days 3650 -out "$work/look-alike.pem" 2>/dev/null
mv "$work/look-alike.pem" "$out"
