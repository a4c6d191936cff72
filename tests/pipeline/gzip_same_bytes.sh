#!/usr/bin/env bash
# gzip_same_bytes.sh <native gzip_members> <native-build-dir> -- <command running this build's gzip_members...>
# Runs the native build's gzip_members and this build's (the Windows one under wine), each into
# a folder of its own, and compares their members byte for byte: the two builds must compress
# with the same engine. Fails on any difference, a missing member, or no members at all.
set -uo pipefail
native=$1
native_dir=$2
shift 3

if [ ! -x "$native" ]; then
  if [ -f "$native_dir/CMakeCache.txt" ]; then
    cmake --build "$native_dir" --target gzip_members >&2 || exit 1
  else
    echo "gzip_same_bytes: no native gzip_members at $native; run 'bash scripts/build native' first" >&2
    exit 1
  fi
fi

# Relative to the working folder, so that a program under wine writes where this script looks.
folder=$(mktemp -d ./gzip-same-bytes.XXXXXX)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/native" "$folder/this"
if ! "$native" "$folder/native" >/dev/null; then
  echo "gzip_same_bytes: the native gzip_members failed" >&2
  exit 1
fi
if ! "$@" "$folder/this"; then
  echo "gzip_same_bytes: this build's gzip_members failed" >&2
  exit 1
fi

status=0
count=0
for member in "$folder/native"/*.gz; do
  [ -f "$member" ] || continue
  name=$(basename "$member")
  count=$((count + 1))
  if cmp "$member" "$folder/this/$name"; then
    echo "same bytes: $name ($(stat -c %s "$member") bytes)"
  else
    echo "gzip_same_bytes: $name differs between the native build and this one: another compressor, or a native build out of date" >&2
    status=1
  fi
done
written=$(find "$folder/this" -name '*.gz' | wc -l)
if [ "$count" = 0 ] || [ "$written" != "$count" ]; then
  echo "gzip_same_bytes: the native build wrote $count members, this one $written" >&2
  status=1
fi
exit $status
