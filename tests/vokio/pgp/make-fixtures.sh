#!/bin/sh
# Makes the OpenPGP fixtures of the packet and armor reader tests with GnuPG,
# in a throw-away GnuPG home, and writes `gpg --list-packets` of each binary
# file beside it (*.lst) as the reference of what the reader must report.
# Run from this directory: sh make-fixtures.sh
set -eu
out=$(pwd)
home=$(mktemp -d)
trap 'gpgconf --homedir "$home" --kill gpg-agent; rm -rf "$home"' EXIT
when=20260101T120000
gpg() { command gpg --homedir "$home" --batch --yes --quiet --faked-system-time "$when!" "$@"; }

newkey() {  # name type length [subkey type length] [passphrase]
    {
        echo "Key-Type: $2"
        echo "Key-Length: $3"
        echo "Key-Usage: sign"
        if [ -n "${4:-}" ]; then
            echo "Subkey-Type: $4"
            echo "Subkey-Length: $5"
            echo "Subkey-Usage: encrypt"
        fi
        if [ -n "${6:-}" ]; then echo "Passphrase: $6"; else echo "%no-protection"; fi
        echo "Name-Real: Fixture $1"
        echo "Name-Email: $1@example.org"
        echo "Expire-Date: 0"
        echo "%commit"
    } | gpg --pinentry-mode loopback --gen-key
}

newkey rsa RSA 1024
newkey rsasub RSA 1024 RSA 1024
newkey dsa DSA 1024
newkey dsasub DSA 1024 RSA 1024
newkey locked RSA 1024 "" "" secret

for k in rsa rsasub dsa dsasub; do
    gpg --export "$k@example.org" > "$out/$k.pub"
done
gpg --export-secret-keys "rsa@example.org" > "$out/rsa.sec"
gpg --export-secret-keys "dsasub@example.org" > "$out/dsasub.sec"
gpg --pinentry-mode loopback --passphrase secret \
    --export-secret-keys "locked@example.org" > "$out/locked.sec"
gpg --armor --export "rsa@example.org" > "$out/rsa.asc"

printf 'A document to sign.\n' > "$out/doc.txt"
gpg --local-user rsa@example.org --digest-algo SHA1 --detach-sign \
    -o "$out/doc-rsa-sha1.sig" "$out/doc.txt"
gpg --allow-weak-digest-algos --local-user rsa@example.org --digest-algo MD5 \
    --detach-sign -o "$out/doc-rsa-md5.sig" "$out/doc.txt"
gpg --local-user dsa@example.org --digest-algo SHA1 --detach-sign \
    -o "$out/doc-dsa-sha1.sig" "$out/doc.txt"
gpg --armor --local-user rsa@example.org --digest-algo SHA1 --detach-sign \
    -o "$out/doc-rsa-sha1.asc" "$out/doc.txt"
gpg --enarmor < "$out/doc.txt" > "$out/doc.txt.enarmor"

for f in "$out"/*.pub "$out"/*.sec "$out"/*.sig; do
    gpg --list-packets < "$f" > "$f.lst"
done
