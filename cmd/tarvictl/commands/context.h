#pragma once

#include <chrono>

#include "client/client.h"
#include "cmd/tarvictl/app.h"

namespace tarvi::tarvictl::commands {

/// What a timeout of zero or less stands for.
constexpr std::chrono::seconds kDefaultTimeout{60};

/// The call context of one command: its deadline lies the `timeout` option (60 seconds when it
/// is zero or less) after `now`; none when that lies beyond what the clock can hold.
client::Context AppContext(const Globals& globals,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

}  // namespace tarvi::tarvictl::commands
