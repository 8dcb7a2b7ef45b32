#!/usr/bin/env bash
# Claude stop: logs the hook input and, for a terminal agent, refuses the stop with the
# auto-continue message so the agent keeps working.
set -euo pipefail
input="$(cat)"
session_id="$(node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v="";try{const x=JSON.parse(s).session_id;if(typeof x==="string")v=x}catch(e){}process.stdout.write(v)})' <<<"$input")"
dir="${ZORVANE_CLAUDE_LOG_DIR:-}"
if [ -n "$dir" ]; then
  mkdir -p "$dir"
  printf '%s\n' "$input" >"$dir/stop.json"
  case "$session_id" in
    "" | . | .. | */*) ;;
    *) printf '%s\n' "$input" >"$dir/stop.$session_id.json" ;;
  esac
fi
message="${CLAUDE_AUTO_LOOP_MESSAGE:-}"
if [ -z "$message" ]; then
  message="Please don't stop. Just continue doing whatever you want to do."
fi
if [ "${ZORVANE_CLAUDE_AUTO_LOOP:-0}" = "1" ]; then
  node -e 'process.stdout.write(JSON.stringify({decision:"block",reason:process.argv[1]}))' "$message"
fi
