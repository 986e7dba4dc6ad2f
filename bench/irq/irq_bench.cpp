// irq_bench: steering interrupts off a CPU and giving them back, against a baseline measured in
// the same run: reading every value once (what a steady pass cannot do without) and writing
// every value once (what a first steering cannot do without).
//
//   irq_bench [-n irqs] [-r runs] [--host]
//
// The fixture part builds a /proc/irq of `irqs` IRQs (each on CPUs 0-3) in a temp tree. With
// --host the same is measured on the host's real /proc/irq and workqueue mask, steering CPU 1:
// every value is saved first and written back at the end, also on SIGINT and SIGTERM. The state
// file goes to a temp directory, never /run/tarvicd.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "inspect/irq_table.h"
#include "irq/steering.h"
#include "testsupport/fixture_tree.h"
#include "utils/log.h"
#include "utils/sys_error.h"

using tarvi::bench::median;
using tarvi::bench::seconds;
namespace inspect = tarvi::inspect;
namespace irq = tarvi::irq;

namespace {

struct Options {
  int irqs = 1000;
  int runs = 21;
  bool host = false;
};

bool parseInt(const char* s, int* out) {
  auto [p, ec] = std::from_chars(s, s + strlen(s), *out);
  return ec == std::errc() && *p == '\0' && *out > 0;
}

// Every value the steering may change, by path, as read now.
std::map<std::string, std::string> snapshot(const tarvi::Roots& roots) {
  std::map<std::string, std::string> out;
  std::vector<std::string> paths = {tarvi::ProcIrqDir(roots) + "/default_smp_affinity",
                                    tarvi::WorkqueueCpumask(roots)};
  auto list = inspect::ListIrqs(roots);
  if (list.Ok()) {
    for (uint32_t n : list.Value()) paths.push_back(inspect::AffinityListFile(roots, n));
  }
  for (const std::string& p : paths) {
    auto text = tarvi::ReadFile(p);
    if (text.Ok()) out[p] = text.Value();
  }
  return out;
}

std::map<std::string, std::string>* hostSaved = nullptr;

void writeBack() {
  if (hostSaved == nullptr) return;
  irq::SystemValueWriter w;
  for (const auto& [path, text] : *hostSaved) {
    auto now = tarvi::ReadFile(path);
    if (!now.Ok() || now.Value() != text) (void)w.Write(path, text);
  }
}

void onSignal(int) {
  writeBack();
  _exit(1);
}

struct Figures {
  double readAll, writeAll, steer, steady, giveBack;
};

// Medians over `runs`: the two baselines, the first steering off CPU 1, a steady pass, the
// give-back.
Figures measure(const tarvi::Roots& roots, int runs) {
  irq::SystemValueWriter writer;
  std::map<std::string, std::string> values = snapshot(roots);
  std::vector<double> readAll, writeAll, steer, steady, giveBack;
  for (int r = 0; r < runs; r++) {
    readAll.push_back(seconds([&] {
      for (const auto& [path, text] : values) (void)tarvi::ReadFile(path);
    }));
    writeAll.push_back(seconds([&] {
      for (const auto& [path, text] : values) (void)writer.Write(path, text);
    }));
    irq::Steering s(roots, writer);
    steer.push_back(seconds([&] { s.Steer(tarvi::cpus::cpuSet::Of({1})); }));
    steady.push_back(seconds([&] { s.Steer(tarvi::cpus::cpuSet::Of({1})); }));
    giveBack.push_back(seconds([&] { s.Steer(tarvi::cpus::cpuSet{}); }));
    if (snapshot(roots) != values) {
      fprintf(stderr, "irq_bench: a value did not come back\n");
      writeBack();
      _exit(1);
    }
  }
  return {median(readAll), median(writeAll), median(steer), median(steady), median(giveBack)};
}

void report(const char* what, size_t values, const Figures& f) {
  printf("%s: %zu values\n", what, values);
  printf("  baseline read every value   %8.2f ms\n", f.readAll * 1e3);
  printf("  baseline write every value  %8.2f ms\n", f.writeAll * 1e3);
  printf("  steer off cpu 1 (first)     %8.2f ms  %.2fx read+write\n", f.steer * 1e3,
         f.steer / (f.readAll + f.writeAll));
  printf("  steady pass                 %8.2f ms  %.2fx read\n", f.steady * 1e3,
         f.steady / f.readAll);
  printf("  give back                   %8.2f ms  %.2fx read+write\n", f.giveBack * 1e3,
         f.giveBack / (f.readAll + f.writeAll));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--host") {
      o.host = true;
    } else if ((a == "-n" || a == "-r") && i + 1 < argc &&
               parseInt(argv[i + 1], a == "-n" ? &o.irqs : &o.runs)) {
      i++;
    } else {
      fprintf(stderr, "usage: %s [-n irqs] [-r runs] [--host]\n", argv[0]);
      return 2;
    }
  }
  tarvi::log::SetLevel(tarvi::log::Level::Warning);

  {
    tarvi::testsupport::FixtureTree tree;
    tree.Dir("run/tarvicd");
    tree.File("proc/irq/default_smp_affinity", "f");
    tree.File("sys/devices/virtual/workqueue/cpumask", "f");
    // Without a line end, as the steering writes values back, so a given-back file reads the same.
    for (int n = 0; n < o.irqs; n++) {
      tree.File("proc/irq/" + std::to_string(n) + "/smp_affinity_list", "0-3");
    }
    report("fixture tree", static_cast<size_t>(o.irqs) + 2, measure(tree.GetRoots(), o.runs));
  }

  if (o.host) {
    if (geteuid() != 0) {
      fprintf(stderr, "irq_bench: --host needs root\n");
      return 2;
    }
    tarvi::testsupport::FixtureTree run;  // the state file only
    run.Dir("run/tarvicd");
    tarvi::Roots roots;
    roots.run = run.Path("run");
    static std::map<std::string, std::string> saved = snapshot(roots);
    hostSaved = &saved;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    Figures f = measure(roots, o.runs);
    writeBack();
    report("this host", saved.size(), f);
  }
  return 0;
}
