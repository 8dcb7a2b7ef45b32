#pragma once

#include "provider/common/context.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::provider::codex {

// Prepares the Codex home (folders, the sessions link, the user's auth.json, skills and rules,
// and config.toml).
void prepare_codex_home(const AgentContext& context);

// The config.toml text prepare_codex_home writes.
std::string codex_config_toml(const AgentContext& context);

// The stop hook's (key, hash) in a hooks/list answer: the first "stop" entry of the first data
// element.
std::optional<std::pair<std::string, std::string>> parse_codex_stop_hook_trust(const nlohmann::json& message);

// `text` with the trust section of `key` set to `hash`, replacing an earlier section of that key.
std::string set_hook_trust(const std::string& text, const std::string& key, const std::string& hash);

// Asks the program's app server for the stop hook's key and hash and records them as trusted in
// config.toml. Every problem with the app server (no program, no answer within `answer_limit`,
// no stop hook, a blank hash) leaves the file alone; only a failed write throws ProviderError.
void trust_codex_hooks(const std::string& binary, const AgentContext& context, std::chrono::milliseconds answer_limit);

}  // namespace zorvane::provider::codex
