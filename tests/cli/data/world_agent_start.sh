#!/usr/bin/env bash
set -uo pipefail
ZORVANE_AGENT_NAME='claude'
ZORVANE_AGENT_KIND='claude'
ZORVANE_AGENT_DIR='@AGENT@'
ZORVANE_AGENT_EVENTS_FILE='@AGENT@/events.jsonl'
ZORVANE_AGENT_LOG_FILE='@AGENT@/logs/agent.log'
ZORVANE_AGENT_TERMINAL_JSON='{"multiplexer":"tmux","session":"zorvane-claude-claude","window":"claude"}'
ZORVANE_AGENT_TMUX_SESSION='zorvane-claude-claude'
ZORVANE_AGENT_ATTACH_COMMAND='tmux attach -t zorvane-claude-claude'
ZORVANE_AGENT_COMMAND_FILE='@AGENT@/runtime/start.sh'
ZORVANE_AGENT_ENV_FILE='@AGENT@/runtime/start.env'
if [[ -f "$ZORVANE_AGENT_ENV_FILE" ]]; then
. "$ZORVANE_AGENT_ENV_FILE"
fi
json_escape() {
local LC_ALL=C s=${1-} out='' c i
s=${s//\\/\\\\}
s=${s//\"/\\\"}
s=${s//$'\n'/\\n}
s=${s//$'\r'/\\r}
s=${s//$'\t'/\\t}
if [[ $s == *[$'\001'-$'\037']* ]]; then
for ((i = 0; i < ${#s}; i++)); do
c=${s:i:1}
if [[ $c == [$'\001'-$'\037'] ]]; then printf -v c '\\u%04x' "'$c"; fi
out+=$c
done
s=$out
fi
printf '%s' "$s"
}
append_process_event() {
local status=$1 exit_code=$2 error_json=$3 now
now=$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u)
mkdir -p "$(dirname "$ZORVANE_AGENT_EVENTS_FILE")" "$(dirname "$ZORVANE_AGENT_LOG_FILE")"
printf '{"time":"%s","operation":"agent.process","status":"%s","agent_name":"%s","agent_kind":"%s","agent_dir":"%s","terminal":%s,"tmux_session":%s,"attach_command":%s,"command_file":"%s","log_file":"%s","events_file":"%s","exit_code":%s,"error":%s}\n' \
"$(json_escape "$now")" \
"$(json_escape "$status")" \
"$(json_escape "$ZORVANE_AGENT_NAME")" \
"$(json_escape "$ZORVANE_AGENT_KIND")" \
"$(json_escape "$ZORVANE_AGENT_DIR")" \
"$ZORVANE_AGENT_TERMINAL_JSON" \
"$(if [[ -n "$ZORVANE_AGENT_TMUX_SESSION" ]]; then printf '\"%s\"' "$(json_escape "$ZORVANE_AGENT_TMUX_SESSION")"; else printf 'null'; fi)" \
"$(if [[ -n "$ZORVANE_AGENT_ATTACH_COMMAND" ]]; then printf '\"%s\"' "$(json_escape "$ZORVANE_AGENT_ATTACH_COMMAND")"; else printf 'null'; fi)" \
"$(json_escape "$ZORVANE_AGENT_COMMAND_FILE")" \
"$(json_escape "$ZORVANE_AGENT_LOG_FILE")" \
"$(json_escape "$ZORVANE_AGENT_EVENTS_FILE")" \
"$exit_code" \
"$error_json" >>"$ZORVANE_AGENT_EVENTS_FILE"
}
append_process_event running null null
printf '[zorvane] agent process starting: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u)" >>"$ZORVANE_AGENT_LOG_FILE"
set +e
cd '@AGENT@/workspace' && : "${WORLD_SESSION_ID:?set WORLD_SESSION_ID}" && : "${CLAUDE_CODE_OAUTH_TOKEN:?set CLAUDE_CODE_OAUTH_TOKEN}" && env WORLD_BASE_URL='http://127.0.0.1:@PORT@' WORLD_INTERNAL_BASE_URL='http://127.0.0.1:@PORT@' WORLD_AGENT_NAME='claude' ZORVANE_CLAUDE_AGENT_DIR='@AGENT@/workspace' ZORVANE_CLAUDE_LOG_DIR='@AGENT@/logs' ZORVANE_CLAUDE_METADATA_FILE='@AGENT@/runtime/hook_session.env' ZORVANE_CLAUDE_RUNTIME_DIR='@AGENT@/runtime' ZORVANE_CLAUDE_AUTO_LOOP='1' CLAUDE_CODE_STOP_HOOK_BLOCK_CAP='1000000' CLAUDE_AUTO_LOOP_MESSAGE='Please don'\''t stop. Just continue doing whatever you want to do.' '@SOURCE@/tests/provider/stand_ins/claude' '--plugin-dir' '@AGENT@/runtime/claude-plugin' '--append-system-prompt-file' '@AGENT@/runtime/system_prompt.md' '--permission-mode' 'bypassPermissions' '--model' 'claude-opus-4-6' '--session-id' '@SESSION@' 'Begin.'
status=$?
set -e
if [[ "$status" -eq 0 ]]; then
append_process_event exited "$status" null
else
error="agent command exited with status $status"
printf '[zorvane] %s\n' "$error" >>"$ZORVANE_AGENT_LOG_FILE"
append_process_event exited "$status" "\"$(json_escape "$error")\""
fi
exit "$status"
