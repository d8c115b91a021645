#!/bin/sh
# Writes the certificate fixtures of the bundle tests into the current directory with the openssl CLI:
#   ca-a.pem           CA "mesh-ca A" (key a) with subject and authority key identifiers, from 2025-03-01
#   ca-a-reissued.pem  the same CA re-issued with key a (same identifiers, new serial), from 2025-01-01
#   ca-b.pem           CA "mesh-ca B" (key b) without key identifiers, from 2025-02-01
#   leaf-a.pem         issued by A, with an authority key identifier
#   leaf-a-noaki.pem   issued by A, no key identifiers (matched by issuer name)
#   leaf-b.pem         issued by B, no key identifiers
#   key-a.pem          key a (a "PRIVATE KEY" block); trusted-a.pem: ca-a as a "TRUSTED CERTIFICATE" block
#   <name>.id          sha256 of the certificate's public key info (the CA identifier oracle)
#   ca-a.ski.sha256    sha256 of ca-a's subject key identifier bytes
set -eu

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = fixture
[ fixture ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[ any ]
commonName = supplied
[ with_ids ]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ without_ids ]
basicConstraints = critical,CA:TRUE
subjectKeyIdentifier = none
authorityKeyIdentifier = none
[ req ]
distinguished_name = dn
[ dn ]
CNF
: > index.txt
echo 1000 > serial

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
csr() { openssl req -new -config ca.cnf -key "$1" -subj "/CN=$2" -out "$3"; }
selfsign() {  # key subject start extensions out
  csr "$1" "$2" ca.csr
  openssl ca -batch -config ca.cnf -selfsign -keyfile "$1" -in ca.csr -startdate "$3" -enddate 20350101000000Z \
    -extensions "$4" -out "$5" -notext 2>/dev/null
}

key key-a.pem
key key-b.pem
key key-leaf.pem
selfsign key-a.pem "mesh-ca A" 20250301000000Z with_ids ca-a.pem
selfsign key-a.pem "mesh-ca A" 20250101000000Z with_ids ca-a-reissued.pem
selfsign key-b.pem "mesh-ca B" 20250201000000Z without_ids ca-b.pem

csr key-leaf.pem leaf leaf.csr
printf 'basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > aki.ext
printf 'basicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n' > noaki.ext
openssl x509 -req -in leaf.csr -CA ca-a.pem -CAkey key-a.pem -set_serial 11 -days 5 -extfile aki.ext -out leaf-a.pem 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca-a.pem -CAkey key-a.pem -set_serial 12 -days 5 -extfile noaki.ext -out leaf-a-noaki.pem 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca-b.pem -CAkey key-b.pem -set_serial 13 -days 5 -extfile noaki.ext -out leaf-b.pem 2>/dev/null
openssl x509 -in ca-a.pem -trustout -out trusted-a.pem

for c in ca-a ca-a-reissued ca-b leaf-a; do
  openssl x509 -in "$c.pem" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -d' ' -f1 > "$c.id"
done
openssl x509 -in ca-a.pem -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' :\n' |
  perl -ne 'print pack("H*", $_)' | sha256sum | cut -d' ' -f1 > ca-a.ski.sha256
date -u -d "$(openssl x509 -in leaf-a.pem -noout -enddate | cut -d= -f2)" +%s > leaf-a.notafter
