#!/usr/bin/env bash
# Creates, once, a local certificate authority and a loopback server certificate for the practice service,
# plus DIR/ca-bundle.pem (the system authorities and the local one) for SSL_CERT_FILE. Nothing system-wide changes.
# Usage: scripts/dev-certs.sh DIR   -> DIR/{ca.pem,ca-key.pem,server.pem,server-key.pem,ca-bundle.pem}
set -euo pipefail

dir=${1:?usage: dev-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

if [ ! -s ca.pem ] || [ ! -s ca-key.pem ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=brisvane local development CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca-key.pem -out ca.pem 2>/dev/null
  rm -f server.pem server-key.pem
fi

if [ ! -s server.pem ] || [ ! -s server-key.pem ]; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server-key.pem -out server.csr 2>/dev/null
  cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 825 \
    -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi

system_bundle=/etc/ssl/certs/ca-certificates.crt
{ [ -r "$system_bundle" ] && cat "$system_bundle"; cat ca.pem; } > ca-bundle.pem.tmp
mv ca-bundle.pem.tmp ca-bundle.pem
chmod 600 ca-key.pem server-key.pem
chmod 644 ca.pem server.pem ca-bundle.pem
