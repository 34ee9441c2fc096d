#!/usr/bin/env bash
# Makes the test time-stamping authority and its tokens with the openssl
# command line: a root CA, a TSA certificate for time stamping, an expired TSA
# certificate, an intermediate whose extended key usage excludes time
# stamping, one token per signer over DIGEST (the SHA-256 of the anchor head
# of the export the tests build) and one SHA-1 token. `openssl ts` signs only
# with a certificate fit for time stamping, so the tokens of unfit signers
# (no extended key usage, a non-critical one, one with a second purpose) and
# the token with two SignerInfos are made with `openssl cms` over the TSTInfo
# of the good token. Usage: make_tokens.sh DIGEST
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
[inter_good]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[tsa_no_eku]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
[tsa_noncritical]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = timeStamping
subjectKeyIdentifier = hash
[tsa_two_purposes]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping, serverAuth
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
leaf inter_good root.pem "$tmp/ca.key" inter_good -days 3650
leaf tsa_under_good "$tmp/inter_good.pem" "$tmp/inter_good.key" tsa -days 3650
leaf second_tsa root.pem "$tmp/ca.key" tsa -days 3650
leaf no_eku root.pem "$tmp/ca.key" tsa_no_eku -days 3650
leaf noncritical root.pem "$tmp/ca.key" tsa_noncritical -days 3650
leaf two_purposes root.pem "$tmp/ca.key" tsa_two_purposes -days 3650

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
cp "$tmp/inter_good.pem" "$tmp/chain.pem"
reply under_inter tsa_under_good "$tmp/chain.pem"
# Trust anchors that are not self-signed: the issuing intermediate and the
# TSA certificate itself.
cp "$tmp/inter_good.pem" pinned_inter.pem
cp "$tmp/tsa.pem" pinned_tsa.pem

# CMS-signed tokens over the good token's TSTInfo, wrapped in a granted
# TimeStampResp.
openssl ts -reply -in good.tsr -token_out -out "$tmp/token.der" 2>/dev/null
openssl cms -verify -noverify -binary -inform DER -in "$tmp/token.der" -out "$tmp/tst.der" \
  2>/dev/null
cms_reply() {  # cms_reply OUT SIGNER_NAME...
  local out=$1
  shift
  local signers=()
  for name in "$@"; do signers+=(-signer "$tmp/$name.pem" -inkey "$tmp/$name.key"); done
  openssl cms -sign -binary -nodetach -nosmimecap -md sha256 -in "$tmp/tst.der" \
    -econtent_type 1.2.840.113549.1.9.16.1.4 "${signers[@]}" -outform DER -out "$tmp/$out.p7"
  local n=$(($(stat -c %s "$tmp/$out.p7") + 5))
  { printf "$(printf '\\x30\\x82\\x%02x\\x%02x' $((n >> 8)) $((n & 255)))"
    printf '\x30\x03\x02\x01\x00'
    cat "$tmp/$out.p7"; } >"$out.tsr"
  cp good.time "$out.time"
}
cms_reply cms_good tsa
cms_reply no_eku no_eku
cms_reply noncritical_eku noncritical
cms_reply extra_purpose two_purposes
cms_reply two_signers tsa second_tsa
# A token whose imprint uses SHA-1 (over the first 20 bytes of DIGEST).
openssl ts -query -digest "${digest:0:40}" -sha1 -cert -no_nonce -out "$tmp/q.tsq"
reply sha1 tsa
echo "made root.pem other_root.pem pinned_inter.pem pinned_tsa.pem and the tokens"
