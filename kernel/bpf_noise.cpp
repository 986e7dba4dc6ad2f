#include "kernel/bpf_noise.h"

#include <sys/stat.h>
#include <time.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel/bpf/noise/noise.h"
#include "kernel/bpf/noise/noise.skel.h"
#include "kernel/bpf_loader.h"
#include "kernel/noise_counters.h"
#include "cpus/cpu_set.h"
#include "utils/log.h"
#include "utils/clock.h"
#include "utils/sys_error.h"

namespace tarvi::kernel {
namespace {

static_assert(TARVI_NOISE_MAX_CPUS == cpus::kMaxCpus);

// How often a read is taken again while a CPU's copy overlaps that CPU's update; a CPU still
// torn after that reports its sums without the running task.
constexpr int kReadTries = 4;

class BpfNoiseSource final : public NoiseSource {
 public:
  BpfNoiseSource() = default;
  ~BpfNoiseSource() override;
  BpfNoiseSource(const BpfNoiseSource&) = delete;
  BpfNoiseSource& operator=(const BpfNoiseSource&) = delete;

  Error Open(const Roots& roots);

  void Watch(const std::map<uint32_t, CpuWatch>& cpus) override;
  Error SetContainerCgroups(const std::map<uint64_t, uint32_t>& cgroups) override;
  Result<std::vector<CpuCounters>> Read() override;
  uint64_t Now() override;

 private:
  Error setNamespace(const Roots& roots);
  // The programs run only while a CPU is watched: a host that isolates nothing pays nothing
  // on its context switches. An attach that fails undoes the links it made.
  Error attachNoLock();
  void detachNoLock();
  void setWatchedNoLock(const uint64_t (&words)[TARVI_MASK_WORDS]);

  noise_bpf* skel = nullptr;
  std::vector<bpf_link*> links;
  int possible = 0;
  std::mutex mu;  // guards the links, the writes to the data section and everything below
  std::map<uint32_t, CpuWatch> watching;  // as last asked, while counted
  std::map<uint64_t, uint32_t> cgroups;
};

BpfNoiseSource::~BpfNoiseSource() {
  detachNoLock();
  noise_bpf__destroy(skel);
}

Error BpfNoiseSource::setNamespace(const Roots& roots) {
  struct stat st;
  const std::string ns = SelfPidNs(roots);
  if (::stat(ns.c_str(), &st) != 0) return PathError("stat", ns, errno);
  skel->rodata->daemon_ns_inum = static_cast<uint32_t>(st.st_ino);
  return {};
}

Error BpfNoiseSource::Open(const Roots& roots) {
  RouteLibbpfLog();
  if (Error err = CheckKernelBtf(roots); err) return err;
  Result<int> count = PossibleCpus();
  if (!count.Ok()) return count.Err();
  possible = count.Value();
  skel = noise_bpf__open();
  if (skel == nullptr) return BpfError("open the noise BPF object", errno);
  if (Error err = setNamespace(roots); err) return err.Wrap("learn the daemon's PID namespace");
  return LoadSkeleton(skel->skeleton, "noise BPF", roots);
}

Error BpfNoiseSource::attachNoLock() {
  const std::pair<bpf_program*, const char*> progs[] = {
      {skel->progs.on_switch, "attach the sched_switch tracepoint"},
      {skel->progs.on_irq, "attach the irq_handler_entry tracepoint"},
      {skel->progs.on_softirq, "attach the softirq_entry tracepoint"},
  };
  for (const auto& [prog, what] : progs) {
    bpf_link* l = bpf_program__attach(prog);
    if (l == nullptr) {
      const int err = errno;
      detachNoLock();
      return BpfError(what, err);
    }
    links.push_back(l);
  }
  return {};
}

void BpfNoiseSource::detachNoLock() {
  for (bpf_link* l : links) bpf_link__destroy(l);
  links.clear();
}

void BpfNoiseSource::setWatchedNoLock(const uint64_t (&words)[TARVI_MASK_WORDS]) {
  for (size_t i = 0; i < TARVI_MASK_WORDS; i++) {
    __atomic_store_n(&skel->bss->watched[i], words[i], __ATOMIC_RELEASE);
  }
}

void BpfNoiseSource::Watch(const std::map<uint32_t, CpuWatch>& cpus) {
  std::lock_guard<std::mutex> g(mu);
  uint64_t words[TARVI_MASK_WORDS] = {};
  for (const auto& [cpu, w] : cpus) {
    if (cpu >= TARVI_NOISE_MAX_CPUS) continue;
    words[cpu / 64] |= uint64_t{1} << (cpu % 64);
  }
  // A CPU that stops, or changes holder, stops counting before its holder changes; a CPU
  // starts counting only once its holder and start are in place.
  uint64_t keep[TARVI_MASK_WORDS];
  for (size_t i = 0; i < TARVI_MASK_WORDS; i++) {
    keep[i] = __atomic_load_n(&skel->bss->watched[i], __ATOMIC_RELAXED) & words[i];
  }
  for (const auto& [cpu, w] : cpus) {
    auto was = watching.find(cpu);
    if (cpu < TARVI_NOISE_MAX_CPUS && (was == watching.end() || was->second != w)) {
      keep[cpu / 64] &= ~(uint64_t{1} << (cpu % 64));
    }
  }
  setWatchedNoLock(keep);
  if (cpus.empty()) detachNoLock();
  // The kernel counts a CPU from the moment its bit is set, not from the record's start: what
  // ran before went unseen, and a running task's state left from an earlier watch, or from
  // before the programs were last detached, is older than that moment.
  const uint64_t now = Now();
  for (const auto& [cpu, w] : cpus) {
    if (cpu >= TARVI_NOISE_MAX_CPUS || (keep[cpu / 64] >> (cpu % 64)) & 1) continue;
    __atomic_store_n(&skel->bss->holder[cpu], w.holder, __ATOMIC_RELAXED);
    __atomic_store_n(&skel->bss->watch_since[cpu], std::max(w.since, now), __ATOMIC_RELEASE);
  }
  setWatchedNoLock(words);
  watching = cpus;
  if (cpus.empty() || !links.empty()) return;
  if (Error err = attachNoLock(); err) {
    log::Warnf("noise on isolated cpus is not counted: %s", err.Message().c_str());
    const uint64_t none[TARVI_MASK_WORDS] = {};
    setWatchedNoLock(none);
    watching.clear();
  }
}

Error BpfNoiseSource::SetContainerCgroups(const std::map<uint64_t, uint32_t>& want) {
  std::lock_guard<std::mutex> g(mu);
  int fd = bpf_map__fd(skel->maps.container_cgroups);
  for (const auto& [id, holder] : cgroups) {
    if (!want.contains(id)) bpf_map_delete_elem(fd, &id);
  }
  cgroups.clear();
  for (const auto& [id, holder] : want) {
    if (bpf_map_update_elem(fd, &id, &holder, BPF_ANY) != 0) {
      return BpfError("add a container cgroup to the noise BPF map", errno);
    }
    cgroups[id] = holder;
  }
  return {};
}

Result<std::vector<CpuCounters>> BpfNoiseSource::Read() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<tarvi_noise_cpu> raw(static_cast<size_t>(possible));
  const uint32_t zero = 0;
  for (int i = 0; i < kReadTries; i++) {
    if (bpf_map_lookup_elem(bpf_map__fd(skel->maps.counters), &zero, raw.data()) != 0) {
      return BpfError("read the noise counters", errno);
    }
    if (std::all_of(raw.begin(), raw.end(), WholeCopy)) break;
  }
  std::vector<CpuCounters> out;
  out.reserve(raw.size());
  for (size_t cpu = 0; cpu < raw.size(); cpu++) {
    const uint64_t since = cpu < TARVI_NOISE_MAX_CPUS
                               ? __atomic_load_n(&skel->bss->watch_since[cpu], __ATOMIC_RELAXED)
                               : 0;
    out.push_back(FromKernel(raw[cpu], since));
  }
  return out;
}

uint64_t BpfNoiseSource::Now() { return ClockNs(CLOCK_MONOTONIC); }

}  // namespace

Result<std::unique_ptr<NoiseSource>> OpenBpfNoiseSource(const Roots& roots) {
  auto src = std::make_unique<BpfNoiseSource>();
  if (Error err = src->Open(roots); err) return err;
  return std::unique_ptr<NoiseSource>(std::move(src));
}

}  // namespace tarvi::kernel
