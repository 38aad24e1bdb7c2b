#!/usr/bin/env bash
# classreqs over the JDK's own classes, one class per file and all of them
# concatenated on a pipe, against cat on the same bytes and against javap -v
# on the same files; each pair run alternately by bench_compare.
#   bench/classreqs_bench.sh [path/to/classreqs]
# Default program: build/classreqs/classreqs; the runner: build/bench/bench_compare
# (BENCH_COMPARE=path for another). CLASSREQS_BENCH_LIMIT=n keeps the first n
# files only (0, the default, keeps them all); javap, slow, reads the first
# CLASSREQS_BENCH_JAVAP_LIMIT files (default 1000; 0 for all). BENCH_PAIRS=n
# runs more than 5 pairs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$here/build/classreqs/classreqs}")
compare=$(readlink -f "${BENCH_COMPARE:-$here/build/bench/bench_compare}")
limit=${CLASSREQS_BENCH_LIMIT:-0}
javapLimit=${CLASSREQS_BENCH_JAVAP_LIMIT:-1000}

for tool in jimage javap; do
  command -v "$tool" >/dev/null || { echo "classreqs_bench: needs $tool (a JDK)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "classreqs_bench: no program at $bin" >&2; exit 2; }
[ -x "$compare" ] || { echo "classreqs_bench: no runner at $compare" >&2; exit 2; }
modules=$(dirname "$(dirname "$(readlink -f "$(command -v jimage)")")")/lib/modules
[ -f "$modules" ] || { echo "classreqs_bench: no $modules" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
jimage extract --dir "$tmp/jdk" "$modules"
cd "$tmp/jdk"
find . -name '*.class' | LC_ALL=C sort >"$tmp/all"

# Keep the classes classreqs reads: those with method handles, dynamic
# constants, modules or packages in their pools are refused by design.
xargs -d '\n' -P "$(nproc)" -n 200 sh -c \
  'for f; do "$0" --provides -- "$f" >/dev/null 2>&1 && printf "%s\n" "$f"; done; exit 0' "$bin" \
  <"$tmp/all" | LC_ALL=C sort >"$tmp/files"
if [ "$limit" -gt 0 ]; then
  head -n "$limit" "$tmp/files" >"$tmp/files.cut" && mv "$tmp/files.cut" "$tmp/files"
fi
if [ "$javapLimit" -gt 0 ]; then
  head -n "$javapLimit" "$tmp/files" >"$tmp/javap-files"
else
  cp "$tmp/files" "$tmp/javap-files"
fi
files=$(wc -l <"$tmp/files")
xargs -d '\n' cat <"$tmp/files" >"$tmp/concatenated"
bytes=$(stat -c %s "$tmp/concatenated")
# Every input in the page cache before the first run.
xargs -d '\n' cat <"$tmp/files" >/dev/null

echo "corpus: $files class files of $(wc -l <"$tmp/all") in the JDK ($bytes bytes); program: $bin"
q=$(printf %q "$bin")
each="xargs -d '\\n'"
# pair <title> <name a> <command a> <name b> <command b>
pair() { "$compare" --title "$1" --bytes "$bytes" --warm "$tmp/concatenated" "$2" "$3" "$4" "$5"; echo; }

pair "$files classes, one file each" \
  "classreqs --requires" "$each $q --requires -- <$tmp/files" "cat" "$each cat <$tmp/files"
pair "$files classes, one file each" \
  "classreqs --provides" "$each $q --provides -- <$tmp/files" "cat" "$each cat <$tmp/files"
pair "$files classes concatenated on a pipe" \
  "classreqs --requires" "cat $tmp/concatenated | $q --requires -- -" "cat" "cat $tmp/concatenated | cat"
pair "$files classes concatenated on a pipe" \
  "classreqs --provides" "cat $tmp/concatenated | $q --provides -- -" "cat" "cat $tmp/concatenated | cat"
pair "the same classes, concatenated against one file each" \
  "classreqs --requires, pipe" "cat $tmp/concatenated | $q --requires -- -" \
  "classreqs --requires, files" "$each $q --requires -- <$tmp/files"
"$compare" --title "$(wc -l <"$tmp/javap-files") classes, one file each" \
  "javap -v" "$each javap -v <$tmp/javap-files" "classreqs --requires" "$each $q --requires -- <$tmp/javap-files"
