#!/usr/bin/env bash
# Makes the test time-stamping authority and its tokens with the openssl
# command line: a root CA, a TSA certificate for time stamping, an expired TSA
# certificate, an intermediate whose extended key usage excludes time
# stamping, one token per signer over DIGEST (the SHA-256 of the anchor head
# of the export the tests build) and one SHA-1 token. Usage: make_tokens.sh DIGEST
set -euo pipefail
cd "$(dirname "$0")"
digest=${1:?usage: make_tokens.sh DIGEST}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[inter_wrong]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
CNF
cat >"$tmp/ts.cnf" <<'CNF'
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
CNF

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -subj "/CN=Test TSA Root" \
  -days 3650 -extensions ca_ext -config "$tmp/ext.cnf" -out root.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/other.key" -subj "/CN=Other Root" \
  -days 3650 -extensions ca_ext -config "$tmp/ext.cnf" -out other_root.pem 2>/dev/null

leaf() {  # leaf NAME ISSUER_CERT ISSUER_KEY EXT [ca-options...]
  local name=$1 icert=$2 ikey=$3 ext=$4
  shift 4
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/$name.key" -subj "/CN=$name" \
    -config "$tmp/ext.cnf" -out "$tmp/$name.csr" 2>/dev/null
  mkdir -p "$tmp/ca-$name/new"
  : >"$tmp/ca-$name/index.txt"
  echo 01 >"$tmp/ca-$name/serial"
  cat >"$tmp/ca-$name/ca.cnf" <<CNF
[ca]
default_ca = d
[d]
dir = $tmp/ca-$name
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = sha256
policy = p
copy_extensions = none
[p]
commonName = supplied
CNF
  sed -n '/^\[inter_wrong\]/,$p' "$tmp/ext.cnf" >>"$tmp/ca-$name/ca.cnf"
  openssl ca -batch -notext -config "$tmp/ca-$name/ca.cnf" -cert "$icert" -keyfile "$ikey" \
    -extensions "$ext" -in "$tmp/$name.csr" -out "$tmp/$name.pem" "$@" 2>/dev/null
}

leaf tsa root.pem "$tmp/ca.key" tsa -days 3650
leaf expired root.pem "$tmp/ca.key" tsa -startdate 20200101000000Z -enddate 20210101000000Z
leaf inter root.pem "$tmp/ca.key" inter_wrong -days 3650
leaf tsa_under_inter "$tmp/inter.pem" "$tmp/inter.key" tsa -days 3650

openssl ts -query -digest "$digest" -sha256 -cert -no_nonce -out "$tmp/q.tsq"
reply() {  # reply OUT SIGNER_NAME [chain]
  local out=$1 name=$2 chain=${3:-}
  echo 01 >"$tmp/serial"
  (cd "$tmp" && openssl ts -reply -config ts.cnf -queryfile q.tsq -signer "$name.pem" \
    -inkey "$name.key" ${chain:+-chain "$chain"} -out "$out.tsr" 2>/dev/null)
  cp "$tmp/$out.tsr" "$out.tsr"
  openssl ts -reply -in "$out.tsr" -text 2>/dev/null | sed -n 's/^Time stamp: //p' | xargs -I{} date -u -d {} +%Y-%m-%dT%H:%M:%SZ >"$out.time"
}
reply good tsa
reply expired expired
cat "$tmp/inter.pem" >"$tmp/chain.pem"
reply wrong_purpose tsa_under_inter "$tmp/chain.pem"
# A token whose imprint uses SHA-1 (over the first 20 bytes of DIGEST).
openssl ts -query -digest "${digest:0:40}" -sha1 -cert -no_nonce -out "$tmp/q.tsq"
reply sha1 tsa
echo "made root.pem other_root.pem good.tsr expired.tsr wrong_purpose.tsr sha1.tsr"
