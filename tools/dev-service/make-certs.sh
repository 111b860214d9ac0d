#!/usr/bin/env bash
# Creates the local service stand-in's test CA and server certificate in the given folder,
# unless they are already there. The CA is made fresh on every machine and never committed;
# only builds whose QB_EXTRA_CA_FILE names it (the dev, asan and tsan presets) trust it.
set -euo pipefail
dir=${1:?usage: make-certs.sh <folder>}
mkdir -p "$dir"
cd "$dir"
if [[ -f ca.pem && -f server.pem && -f server.key ]]; then
  exit 0
fi
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=Quenbrastile dev-service test CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout server.key -out server.csr 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.quenbrastile.test,DNS:quenbrastile.test" \
  "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 \
  -out server.pem -extfile ext.cnf 2>/dev/null
rm -f server.csr ext.cnf ca.srl
chmod 0644 ca.pem server.pem
