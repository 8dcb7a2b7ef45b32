#!/usr/bin/env bash
# Builds the emulator's fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs it
# for a bounded time. Usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
set -euo pipefail
src=$1
work=$2
seconds=$3
mkdir -p "$work/corpus"
launcher=()
if command -v ccache >/dev/null; then launcher=(env CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true ccache); fi
"${launcher[@]}" clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/src" "$src"/src/vt/*.cpp "$src"/src/utf8/*.cpp "$src/tests/vt/fuzz/vt_parser_fuzz.cpp" -licuuc -o "$work/vt_parser_fuzz"
# Seed with the recorded sessions (first three bytes pick size and piece length).
for f in "$src"/tests/vt/data/*; do
  [ -f "$f" ] && { printf '\x17\x4f\x05'; cat "$f"; } > "$work/corpus/$(basename "$f")"
done
"$work/vt_parser_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 "$work/corpus"
