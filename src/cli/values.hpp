#pragma once

// The kinds of values the command line takes: how each is checked while parsing and read into
// a record afterwards.

#include "cli/args/matches.hpp"
#include "cli/args/spec.hpp"
#include "provider/install_policy.hpp"

#include <cstdint>
#include <string>

namespace zorvane::cli {

// Paths are kept as the bytes the operating system gave; they need not be UTF-8.
using PathArg = std::string;

// Text: refused unless it is well-formed UTF-8.
args::Arg text(args::Arg arg);
// A path: any bytes but none at all.
args::Arg path(args::Arg arg);
// A number in 0..=65535.
args::Arg u16(args::Arg arg);
// "prompt", "if-missing" or "never".
args::Arg install_policy(args::Arg arg);

std::uint16_t read_u16(args::Matches& matches, const std::string& id);
vocabulary::InstallPolicy read_install_policy(args::Matches& matches, const std::string& id);

}  // namespace zorvane::cli
