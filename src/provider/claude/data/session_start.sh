#!/usr/bin/env bash
# Claude session start: remembers the session and its transcript for the launcher.
set -euo pipefail
input="$(cat)"
field() {
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v="";try{const x=JSON.parse(s)[process.argv[1]];if(typeof x==="string")v=x}catch(e){}process.stdout.write(v)})' "$1" <<<"$input"
}
session_id="$(field session_id)"
transcript_path="$(field transcript_path)"
log_input() {
  local dir="${ZORVANE_CLAUDE_LOG_DIR:-}"
  [ -n "$dir" ] || return 0
  mkdir -p "$dir"
  printf '%s\n' "$input" >"$dir/$1.json"
  case "$session_id" in
    "" | . | .. | */*) ;;
    *) printf '%s\n' "$input" >"$dir/$1.$session_id.json" ;;
  esac
}
if [ -n "$transcript_path" ]; then
  mkdir -p "$(dirname "$transcript_path")"
fi
log_input session_start
metadata="${ZORVANE_CLAUDE_METADATA_FILE:-}"
if [ -n "$metadata" ]; then
  mkdir -p "$(dirname "$metadata")"
  printf 'SESSION_ID=%q\nTRANSCRIPT_PATH=%q\n' "$session_id" "$transcript_path" >"$metadata"
fi
