/*
 * Takes the isolated CPUs out of the kernel's affinity values and later puts the found values
 * back. With CPUs to avoid, Steer plans from the files' current contents, saves that plan, and
 * only then writes the values, saves the outcome and tells irqbalance; an empty set goes through
 * giveBackNoLock instead. For each changed file `state` holds the value found and the value
 * written, and a file that differs from the latter was changed by someone else. The NoLock methods
 * expect the caller to hold `lock`.
 */
#include "irq/steering.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "inspect/irq_table.h"
#include "irq/irqbalance.h"
#include "utils/log.h"
#include "utils/sys_error.h"

namespace tarvi::irq {
namespace {

// The same set has two spellings: CPUs 0, 2 and 3 are "d" as a mask and "0,2-3" as a list.
std::string format(inspect::ValueKind kind, const cpus::cpuSet& cpus) {
  return kind == inspect::ValueKind::Mask ? cpus::FormatCpuMask(cpus) : cpus::FormatCpuList(cpus);
}

Result<cpus::cpuSet> readValue(const std::string& path, inspect::ValueKind kind) {
  Result<std::string> text = ReadFile(path);
  if (!text.Ok()) return text.Err();
  return kind == inspect::ValueKind::Mask ? cpus::ParseCpuMask(text.Value())
                                          : cpus::ParseCpuList(text.Value());
}

}  // namespace

int SystemValueWriter::Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write counts as EIO, because the kernel then saw only part of the value.
  int e = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
  // Some kernel files report a refused value only when closed.
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

Steering::Steering(const Roots& roots, ValueWriter& writer) : roots(roots), writer(writer) {}

SteerCounts Steering::Counts() {
  std::lock_guard<std::mutex> g(lock);
  return countsNoLock();
}

SteerCounts Steering::countsNoLock() const {
  SteerCounts c{.unmovable = state.unmovable.size()};
  for (const auto& [path, v] : state.saved) {
    // The default affinity and the workqueue mask are saved too but are not IRQs, so they do not
    // count as steered.
    if (inspect::KindOf(roots, path) == inspect::ValueKind::IrqList) c.steered++;
  }
  return c;
}

void Steering::loadNoLock() {
  // Set before reading, so a state file that cannot be read is tried and logged once, not at each
  // Steer.
  loaded = true;
  Result<std::optional<inspect::SteerState>> left = inspect::ReadSteerState(roots);
  if (!left.Ok()) {
    // Replaced at the next change; the values it named stay as they are.
    log::Warnf("cannot read the saved interrupt values: %s", left.Err().Message().c_str());
    return;
  }
  if (!left.Value()) return;
  state = std::move(*left.Value());
  // Lets persistNoLock see that the file is already current and skip rewriting it.
  persisted = inspect::EncodeSteerState(state);
  // Whoever saved this had told irqbalance too.
  irqbalanceBan = state.cpus;
  log::Infof("an earlier run steered interrupts off cpus %s; %zu saved values taken over",
             cpus::FormatCpuList(state.cpus).c_str(), state.saved.size());
}

std::vector<Steering::target> Steering::targetsNoLock() {
  std::vector<target> out;
  for (const std::string& path :
       {ProcIrqDir(roots) + "/default_smp_affinity", WorkqueueCpumask(roots)}) {
    // A file that does not exist is left out without a warning.
    if (::access(path.c_str(), F_OK) == 0) out.push_back({path, inspect::ValueKind::Mask});
  }
  Result<std::vector<uint32_t>> irqs = inspect::ListIrqs(roots);
  if (!irqs.Ok()) {
    // insert().second is true only the first time, so a lasting failure is logged once until the
    // values are given back. The masks found above are still returned.
    if (complained.insert(ProcIrqDir(roots)).second) {
      log::Warnf("cannot list the interrupts: %s", irqs.Err().Message().c_str());
    }
    return out;
  }
  for (uint32_t n : irqs.Value()) {
    out.push_back({inspect::AffinityListFile(roots, n), inspect::ValueKind::IrqList, n});
  }
  return out;
}

// Compares each file with its record and collects the values that must change. It edits
// state.saved along the way, so the caller has to either carry out the plan or undo those edits.
std::vector<Steering::planned> Steering::planNoLock(const cpus::cpuSet& cpus) {
  std::vector<planned> plan;
  for (const target& t : targetsNoLock()) {
    if (t.kind == inspect::ValueKind::IrqList && state.unmovable.contains(t.irq)) continue;
    Result<cpus::cpuSet> now = readValue(t.path, t.kind);
    if (!now.Ok()) continue;  // gone meanwhile, or a value the kernel does not show
    auto it = state.saved.find(t.path);
    if (it != state.saved.end() && now.Value() != it->second.wrote) {
      // Whoever changed it last owns that value; it is the one to give back.
      log::Infof("%s was changed by someone else (now %s); steering from that value",
                 t.path.c_str(), cpus::FormatCpuList(now.Value()).c_str());
      it->second = {.found = now.Value(), .wrote = now.Value()};
    }
    // Starting from the found value, not the current one, lets CPUs come back. With 0-3 found and
    // 0 written for CPUs 1-3, a later call for CPUs 2-3 wants 0-1, which the current 0 could not
    // yield.
    const cpus::cpuSet& base = it != state.saved.end() ? it->second.found : now.Value();
    cpus::cpuSet want = cpus::Without(base, cpus);
    // A value with no CPU but isolated ones stays: an IRQ must go somewhere.
    if (want.Empty() || want == now.Value()) {
      // The file holds its found value and needs no change, so there is nothing to give back. This
      // happens when someone set it to 1-2 and only CPU 3 is to be avoided.
      if (it != state.saved.end() && now.Value() == it->second.found) state.saved.erase(it);
      continue;
    }
    inspect::SavedValue& v = state.saved[t.path];
    // An existing record keeps its first found value; overwriting it with the current one would
    // lose what has to be given back.
    if (it == state.saved.end()) v.found = now.Value();
    // Saved as written before the write: a run that dies in between finds the old value,
    // takes it as someone else's and gives that back.
    v.wrote = want;
    plan.push_back({t.path, t.kind, t.irq, now.Value(), std::move(want)});
  }
  return plan;
}

SteerCounts Steering::Steer(const cpus::cpuSet& cpus) {
  std::lock_guard<std::mutex> g(lock);
  if (!loaded) loadNoLock();
  if (cpus.Empty()) {
    giveBackNoLock();
    return countsNoLock();
  }
  const std::vector<planned> plan = planNoLock(cpus);
  // Compared before the assignment below, or a new set would never show as a change in the log.
  const bool cpusChanged = state.cpus != cpus;
  state.cpus = cpus;
  if (!persistNoLock()) {
    // Nothing is changed that could not be given back after a crash.
    for (const planned& p : plan) {
      // Undoes planNoLock's edit: the file still holds p.now. A record new in this plan has found
      // equal to that and goes away, while an older one keeps its found value.
      inspect::SavedValue& v = state.saved[p.path];
      v.wrote = p.now;
      if (v.found == v.wrote) state.saved.erase(p.path);
    }
    return countsNoLock();
  }
  size_t changed = 0;
  // Each write may drop or correct its record or mark an IRQ unmovable, which is why the state is
  // saved once more after the loop.
  for (const planned& p : plan) writeNoLock(p, &changed);
  (void)persistNoLock();
  tellIrqbalanceNoLock(cpus);
  SteerCounts c = countsNoLock();
  if (changed > 0 || cpusChanged) {
    log::Infof("interrupts steered off cpus %s: %zu values changed, %zu irqs steered, %zu "
               "unmovable",
               cpus::FormatCpuList(cpus).c_str(), changed, c.steered, c.unmovable);
  }
  return c;
}

// Writes one planned value and brings its record in line with what the file holds afterwards.
void Steering::writeNoLock(const planned& p, size_t* changed) {
  int e = writer.Write(p.path, format(p.kind, p.want));
  auto it = state.saved.find(p.path);
  if (e == 0) {
    (*changed)++;
    // A success clears the complaint, so a later refusal of this file is logged again.
    complained.erase(p.path);
    // The file is back at its found value, so the record has done its work.
    if (it != state.saved.end() && it->second.found == p.want) state.saved.erase(it);
    return;
  }
  if (it != state.saved.end()) {
    // The refused file still holds p.now. Left at the wanted value, the record would make the next
    // plan take p.now for someone else's change.
    it->second.wrote = p.now;
    if (it->second.found == it->second.wrote) state.saved.erase(it);
  }
  if (e == ENOENT) return;  // the IRQ went away
  // Only IRQ files are judged this way; the same errno from one of the two masks ends in the
  // warning below.
  if (p.kind == inspect::ValueKind::IrqList && (e == EPERM || e == EIO)) {
    // The kernel keeps the affinity of the IRQs it manages (multi-queue devices) itself.
    if (state.unmovable.insert(p.irq).second) {
      log::Infof("irq %u is unmovable: the kernel manages its affinity (%s); it stays on cpus %s",
                 p.irq, ErrnoText(e).c_str(), cpus::FormatCpuList(p.now).c_str());
    }
    return;
  }
  if (complained.insert(p.path).second) {
    log::Warnf("cannot steer %s off the isolated cpus (writing %s): %s", p.path.c_str(),
               format(p.kind, p.want).c_str(), ErrnoText(e).c_str());
  }
}

void Steering::giveBackNoLock() {
  // With no record and no state file there is nothing to restore, but irqbalance may still hold a
  // ban.
  if (state.Empty() && persisted.empty()) {
    tellIrqbalanceNoLock({});
    return;
  }
  size_t restored = 0, left = 0;
  for (const auto& [path, v] : state.saved) {
    inspect::ValueKind kind = inspect::KindOf(roots, path);
    Result<cpus::cpuSet> now = readValue(path, kind);
    if (!now.Ok()) continue;  // the IRQ went away
    // Only a value that is still as written is restored; otherwise a newer choice would be
    // overwritten.
    if (now.Value() != v.wrote) {
      log::Infof("%s was changed by someone else since it was steered (now %s); left as it is",
                 path.c_str(), cpus::FormatCpuList(now.Value()).c_str());
      left++;
      continue;
    }
    if (int e = writer.Write(path, format(kind, v.found)); e != 0 && e != ENOENT) {
      log::Warnf("cannot give back %s (writing %s): %s", path.c_str(),
                 format(kind, v.found).c_str(), ErrnoText(e).c_str());
      continue;
    }
    restored++;
  }
  // Emptied before saving, because an empty state is what makes persistNoLock remove the file.
  state = inspect::SteerState{};
  complained.clear();
  (void)persistNoLock();
  tellIrqbalanceNoLock({});
  log::Infof("interrupts given back: %zu values restored, %zu left as someone else set them",
             restored, left);
}

// Compares the encoded state with `persisted` first, so a pass that changed nothing does not touch
// the disk.
bool Steering::persistNoLock() {
  std::string text = state.Empty() ? "" : inspect::EncodeSteerState(state);
  if (text == persisted) return true;
  const std::string path = IrqStateFile(roots);
  Error err;
  if (text.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) err = PathError("remove", path, errno);
  } else {
    err = ReplaceFile(path, text);
  }
  if (err) {
    // The same failure is logged once; a different message, or the same one after a successful
    // save, is logged again.
    if (err.Message() != saveFault) {
      saveFault = err.Message();
      log::Warnf("cannot save the interrupt values, interrupts are not steered further: %s",
                 saveFault.c_str());
    }
    return false;
  }
  saveFault.clear();
  // Updated only on success, so after a failure the next call tries again.
  persisted = text;
  return true;
}

// An empty set sends nothing if irqbalance was never told anything, but sends "NULL" after a ban.
void Steering::tellIrqbalanceNoLock(const cpus::cpuSet& cpus) {
  // Told again only when the set changes: each message makes irqbalance rebuild its view.
  if (irqbalanceBan == cpus || (!irqbalanceBan && cpus.Empty())) return;
  Told t = BanCpus(roots, cpus);
  if (t.err) {
    const std::string what =
        cpus.Empty() ? "use every cpu again" : "ban cpus " + cpus::FormatCpuList(cpus);
    log::Warnf("cannot tell irqbalance to %s: %s", what.c_str(), t.err.Message().c_str());
  } else if (t.told > 0) {
    log::Infof("told irqbalance: %s", BanMessage(cpus).c_str());
  }
  irqbalanceBan = cpus;
}

}  // namespace tarvi::irq
