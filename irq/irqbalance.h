#pragma once

#include <string>
#include <vector>

#include "cpus/cpu_list.h"
#include "utils/error.h"
#include "utils/roots.h"

// Telling a running irqbalance which CPUs it must not put interrupts on, through its control
// sockets (<run>/irqbalance/irqbalance<PID>.sock): "settings cpus <list>" bans the listed CPUs,
// replacing what it banned before; "settings cpus NULL" returns it to its own choice. Each
// message goes with the sender's credentials, which irqbalance checks.
namespace tarvi::irq {

/// The control sockets under IrqbalanceDir(roots), by path; none when the directory is absent.
std::vector<std::string> IrqbalanceSockets(const Roots& roots);

/// The message that bans `cpus`: "settings cpus 1-3,5", or "settings cpus NULL" for none.
std::string BanMessage(const cpus::cpuSet& cpus);

/// What telling every irqbalance did.
struct Told {
  int told = 0;  // sockets that took the message
  Error err;     // the first failure ("connect <path>: ..." or "send <path>: ...")
};

/// Sends BanMessage(cpus) to each socket of IrqbalanceSockets; with no irqbalance, nothing.
/// Blocks for at most about a second per socket.
Told BanCpus(const Roots& roots, const cpus::cpuSet& cpus);

}  // namespace tarvi::irq
