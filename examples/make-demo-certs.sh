#!/bin/sh
# Makes a throw-away certificate authority and the certificates that the TLS examples
# name, in DIR/certs (DIR defaults to the directory of this script). For trying the
# examples only: the keys are unencrypted and the certificates expire in 30 days.
#
#   certs/ca.pem, ca.key              an authority that signs the next three
#   certs/server.pem, server.key      kelvane's listening side: localhost, 127.0.0.1, ::1
#   certs/backend.pem, backend.key    a TLS backend: backend.example.com, 127.0.0.1
#   certs/relay-client.pem, .key      kelvane's client certificate towards a backend
#   certs/pinned-backend.pem, .key    a self-signed backend certificate that a tunnel pins
#   certs/client.pem, client.key      a self-signed client certificate ...
#   certs/allowed-clients.pem         ... and the copy of it that a tunnel pins
#
# Pinned certificates are self-signed on purpose: with "cert" verification every
# certificate in the "ca" files is a pin, so listing the authority there would
# admit any peer that sends the authority's certificate along with its own.
set -eu
dir=${1:-$(dirname "$0")}/certs
mkdir -p "$dir"
cd "$dir"
umask 077

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
}

# extensions EXTENDED-KEY-USAGE [SUBJECT-ALT-NAMES]: those of an end-entity certificate
extensions() {
  echo "basicConstraints = critical, CA:FALSE"
  echo "keyUsage = critical, digitalSignature"
  echo "extendedKeyUsage = $1"
  [ -z "${2:-}" ] || echo "subjectAltName = $2"
}

# sign NAME SUBJECT EXTENDED-KEY-USAGE [SUBJECT-ALT-NAMES]: a certificate from ca.pem
sign() {
  newkey "$1"
  extensions "$3" "${4:-}" > "$1.ext"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

# selfsign NAME SUBJECT EXTENDED-KEY-USAGE [SUBJECT-ALT-NAMES]
selfsign() {
  newkey "$1"
  {
    printf '[req]\ndistinguished_name = name\nx509_extensions = leaf\n[name]\n[leaf]\n'
    extensions "$3" "${4:-}"
  } > "$1.cnf"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 30 -config "$1.cnf" -out "$1.pem"
  rm -f "$1.cnf"
}

newkey ca
openssl req -x509 -new -key ca.key -subj "/CN=kelvane demo CA" -days 30 \
  -addext "basicConstraints = critical, CA:TRUE" \
  -addext "keyUsage = critical, keyCertSign, cRLSign" -out ca.pem
sign server "/CN=localhost" serverAuth "DNS:localhost, IP:127.0.0.1, IP:::1"
sign backend "/CN=backend.example.com" serverAuth "DNS:backend.example.com, IP:127.0.0.1"
sign relay-client "/CN=kelvane relay" clientAuth
selfsign pinned-backend "/CN=backend.example.com" serverAuth "DNS:backend.example.com"
selfsign client "/CN=demo client" clientAuth
cp client.pem allowed-clients.pem
rm -f ca.srl
chmod 644 ./*.pem
echo "Certificates for the examples are in $dir"
