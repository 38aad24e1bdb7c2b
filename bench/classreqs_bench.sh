#!/usr/bin/env bash
# Class files per second for classreqs over the JDK's own classes, one class
# per file and all of them concatenated on a pipe, against javap -v on the
# same files and against reading the same bytes with cat.
#   bench/classreqs_bench.sh [path/to/classreqs]
# Default program: build/classreqs/classreqs. CLASSREQS_BENCH_LIMIT=n keeps
# the first n files only (0, the default, keeps them all).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$here/build/classreqs/classreqs}")
limit=${CLASSREQS_BENCH_LIMIT:-0}

for tool in jimage javap; do
  command -v "$tool" >/dev/null || { echo "classreqs_bench: needs $tool (a JDK)" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "classreqs_bench: no program at $bin" >&2; exit 2; }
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
files=$(wc -l <"$tmp/files")
xargs -d '\n' cat <"$tmp/files" >"$tmp/concatenated"
bytes=$(stat -c %s "$tmp/concatenated")
# Warm the page cache so that every run reads from memory.
xargs -d '\n' cat <"$tmp/files" >/dev/null

# seconds <command...>: wall time of one run, its output thrown away; a
# failing run stops the benchmark.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null || { echo "classreqs_bench: failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'
}
each() { xargs -d '\n' "$@" <"$tmp/files"; }
piped() { cat "$tmp/concatenated" | "$@"; }

t_cat_each=$(seconds each cat)
t_req_each=$(seconds each "$bin" --requires --)
t_prov_each=$(seconds each "$bin" --provides --)
t_javap_each=$(seconds each javap -v)
t_cat_pipe=$(seconds piped cat)
t_req_pipe=$(seconds piped "$bin" --requires -- -)
t_prov_pipe=$(seconds piped "$bin" --provides -- -)

echo "corpus: $files class files of $(wc -l <"$tmp/all") in the JDK ($bytes bytes); program: $bin"
row() {
  awk -v name="$1" -v t="$2" -v n="$files" -v b="$bytes" \
    'BEGIN { printf "%-40s %8.3f s %10.0f classes/s %8.1f MB/s\n", name, t, n / t, b / t / 1e6 }'
}
row "cat, one file each" "$t_cat_each"
row "classreqs --requires, one file each" "$t_req_each"
row "classreqs --provides, one file each" "$t_prov_each"
row "javap -v, one file each" "$t_javap_each"
row "cat, concatenated on a pipe" "$t_cat_pipe"
row "classreqs --requires, concatenated" "$t_req_pipe"
row "classreqs --provides, concatenated" "$t_prov_pipe"
ratio() { awk -v a="$2" -v b="$3" -v name="$1" 'BEGIN { printf "%-52s %8.2f\n", name, a / b }'; }
echo "ratios (same run):"
ratio "classreqs --requires / cat, one file each" "$t_req_each" "$t_cat_each"
ratio "classreqs --provides / cat, one file each" "$t_prov_each" "$t_cat_each"
ratio "javap -v / classreqs --requires, one file each" "$t_javap_each" "$t_req_each"
ratio "classreqs --requires / cat, concatenated" "$t_req_pipe" "$t_cat_pipe"
ratio "classreqs --provides / cat, concatenated" "$t_prov_pipe" "$t_cat_pipe"
ratio "one file each / concatenated, classreqs --requires" "$t_req_each" "$t_req_pipe"
