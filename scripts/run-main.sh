#!/usr/bin/env bash
# Builds the system, boots the simulated phone on its data directory, and
# then plays the phone's normal world end to end: a gatekeeper enrolment and
# verification, and a keymaster key that signs a file, checked with openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build/release" release
data=${TEE_DATA_DIR:-$root/build/phone-data}
mkdir -p "$data"
sim="$root/build/release/tools/tee-sim/tee-sim"

"$sim" boot --data "$data" "$@"

demo="$data/demo"
rm -rf "$demo"
mkdir -p "$demo"
echo "== gatekeeper: enrol and verify a password"
"$sim" gk delete --uid 1 --data "$data" >/dev/null || true
"$sim" gk enroll --uid 1 --password "demo-password" --handle "$demo/handle" --data "$data"
"$sim" gk verify --uid 1 --password "demo-password" --handle "$demo/handle" --token "$demo/token" --data "$data"
echo "password handle: $(stat -c %s "$demo/handle") bytes, auth token: $(stat -c %s "$demo/token") bytes"

echo "== keymaster: an EC P-256 key signs a file; openssl checks the signature"
keys="$demo/keys"
mkdir -p "$keys"
"$sim" km generate --keys "$keys" --key demo --algorithm ec --curve p-256 --purpose sign,verify \
  --digest sha256 --data "$data"
"$sim" km export --keys "$keys" --key demo --out "$demo/demo-pub.der" --data "$data"
"$sim" km crypt --keys "$keys" --key demo --purpose sign --digest sha256 --in "$root/README.md" \
  --out "$demo/README.sig" --data "$data"
openssl pkey -pubin -inform DER -in "$demo/demo-pub.der" -out "$demo/demo-pub.pem"
openssl dgst -sha256 -verify "$demo/demo-pub.pem" -signature "$demo/README.sig" "$root/README.md"
