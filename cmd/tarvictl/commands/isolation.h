#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "client/client.h"
#include "cmd/tarvictl/app.h"
#include "cpus/affinity_ops.h"
#include "utils/roots.h"

namespace tarvi::tarvictl::commands {

/// What the isolation commands take from the host; tests point them at fixture trees and fakes.
struct IsolationDeps {
  Roots roots;  // proc for check; proc and sys for the cpuset lookup of create
  // Task masks for check; null means the real affinity calls, read-only.
  cpus::AffinityOps* affinity = nullptr;
  std::chrono::milliseconds dialLimit = client::kDialLimit;
  int workers = 0;  // threads check reads /proc with; 0: one per online CPU, at most 8
  // Waits between two frames of status --watch; false ends the watch.
  std::function<bool(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  bool clearScreen = false;  // status --watch clears the terminal before each frame
};

/// The command "isolation" with its subcommands:
///   list [--output text|json]   every record, "ID<TAB>CPUs" sorted by ID; status 0, else 1
///   create ID CPUS, destroy ID  the two RPCs; errors as the client library renders them, 1
///   check [--output text|json]  tasks still allowed on isolated CPUs, one per line as
///                               "pid<TAB>tid<TAB>comm<TAB>CPUs"; where the daemon steers
///                               interrupts, then IRQs still delivered to them as
///                               "irq<TAB>N<TAB>names<TAB>CPUs<TAB>state"; status 0 none, 1
///                               some (an IRQ only when unsteered), 2 cannot tell (no daemon,
///                               /proc unreadable)
///   status [--output text|json] [--watch SECONDS]
///                               a header line, then one line per possible CPU with aligned
///                               columns: cpu, online|offline, holder (the records holding it or
///                               "host"), tasks, irqs ("-" where interrupts are not steered),
///                               and where the kernel counts noise, for an isolated CPU, the
///                               holder's share of its time and the switches onto it by kind
///                               since the record ("-" otherwise), and waiting: the tasks the
///                               holding records narrowed that wait to get their own masks back
///                               ("-" for host or when the daemon's memory of them cannot be
///                               read); then "total", "N/M online", "K isolated", tasks, irqs,
///                               waiting. --watch redraws every SECONDS with the figures of the
///                               last interval. Status 0, 2 when it cannot tell
/// A connection failure reads "failed to get new client:%v".
Command Isolation(IsolationDeps deps = {});

}  // namespace tarvi::tarvictl::commands
