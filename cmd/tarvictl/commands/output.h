#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tarvictl/app.h"

// How the isolation commands print: text, one line each, or JSON, and what a line may hold.
namespace tarvi::tarvictl::commands {

/// The option "--output text|json"; `doc` names what json prints: "one array" (list, check) or
/// "one object" (status).
Option OutputOption(const std::string& doc);

/// Whether the command was asked for JSON (it has OutputOption).
bool WantsJSON(const Invocation& given);

/// The CPUs ascending, without repeats.
std::vector<uint32_t> SortedUnique(const std::vector<uint32_t>& cpus);

/// A command name on one line of text: control characters (a tab, a line break) read as "?".
std::string Printable(const std::string& comm);

}  // namespace tarvi::tarvictl::commands
