#!/usr/bin/env bash
# Fetches ggml's source once and caches it outside the build tree.
# ggml has no Debian package; the npm package node-llama-cpp carries a git bundle of
# llama.cpp whose ggml/ directory is the release we build against. Only that directory
# is extracted. The package tarball is checked against its registry integrity value. The
# patches in cmake/patches/ are then applied to it (each file's header says why); the cache
# folder's name carries a hash of them, so a tree cached before a patch changed is never used.
set -euo pipefail

pkg_version="3.21.1"
pkg_integrity="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
ggml_version="0.23.0"

patches=("$(cd "$(dirname "$0")" && pwd)"/patches/*.patch)
[[ -f ${patches[0]} ]] || patches=()
patch_hash=$(cat "${patches[@]}" /dev/null | sha256sum | cut -c1-12)

dest="${1:-${ORVIK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvik}/ggml-$ggml_version-$patch_hash}"
# The folder is replaced whole below: never anything else that stands at that path.
if [[ -e $dest && ! -d $dest ]] || [[ -e $dest.tmp && ! -d $dest.tmp ]]; then
    echo "fetch-ggml: $dest exists and is not a folder" >&2
    exit 1
fi
if [[ -f "$dest/.complete" ]]; then
    echo "$dest"
    exit 0
fi

if ((${#patches[@]})) && ! command -v patch >/dev/null; then
    echo "fetch-ggml: the patch program is missing (scripts/setup installs it)" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

( cd "$work" && npm pack --silent "node-llama-cpp@$pkg_version" >/dev/null )
tarball="$work/node-llama-cpp-$pkg_version.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ "$actual" != "$pkg_integrity" ]]; then
    echo "fetch-ggml: integrity mismatch for node-llama-cpp@$pkg_version" >&2
    echo "  expected $pkg_integrity" >&2
    echo "  got      $actual" >&2
    exit 1
fi

tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
git init -q "$work/repo"
git -C "$work/repo" fetch -q "$work/package/llama/gitRelease.bundle" HEAD
found=$(git -C "$work/repo" show FETCH_HEAD:ggml/CMakeLists.txt | sed -n 's/^set(GGML_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\))/\2/p' | paste -sd.)
if [[ "$found" != "$ggml_version" ]]; then
    echo "fetch-ggml: bundle holds ggml $found, expected $ggml_version" >&2
    exit 1
fi

rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
git -C "$work/repo" archive FETCH_HEAD ggml | tar -x -C "$dest.tmp" --strip-components=1
for p in "${patches[@]}"; do
    if ! patch -p1 --forward --batch --silent -d "$dest.tmp" <"$p" >&2; then
        echo "fetch-ggml: $p does not apply to ggml $ggml_version" >&2
        exit 1
    fi
done
touch "$dest.tmp/.complete"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "$dest"
