#!/usr/bin/env bash
# Claude session end: logs the hook input.
set -euo pipefail
input="$(cat)"
session_id="$(node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v="";try{const x=JSON.parse(s).session_id;if(typeof x==="string")v=x}catch(e){}process.stdout.write(v)})' <<<"$input")"
dir="${ZORVANE_CLAUDE_LOG_DIR:-}"
if [ -n "$dir" ]; then
  mkdir -p "$dir"
  printf '%s\n' "$input" >"$dir/session_end.json"
  case "$session_id" in
    "" | . | .. | */*) ;;
    *) printf '%s\n' "$input" >"$dir/session_end.$session_id.json" ;;
  esac
fi
