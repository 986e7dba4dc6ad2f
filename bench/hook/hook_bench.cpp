// Wall time of one prestart hook run, from process start to exit, against /bin/true run as the
// hook in the same way. Starts its own tarvicd, so it must run inside the e2e sandbox
// (run.sh). Usage: hook_bench <bin dir> [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Milliseconds from spawn to exit; negative when the run failed.
double timedRun(const std::vector<std::string>& argv, const std::string& in) {
  auto start = Clock::now();
  pid_t pid = spawn(argv, in, "/dev/null");
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Highest CPU this process may use; the one-CPU case isolates it.
int highestCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int c = CPU_SETSIZE - 1; c > 0; c--) {
    if (CPU_ISSET(c, &set)) return c;
  }
  return 0;
}

struct Case {
  std::string name;
  std::string cores;  // ISOLATION_CORES, empty for none
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || getenv("TARVI_SANDBOX") == nullptr) {
    fprintf(stderr, "usage: hook_bench <bin dir> [runs] (inside tests/e2e/sandbox.sh)\n");
    return 2;
  }
  std::string bin = argv[1];
  int runs = argc > 2 ? atoi(argv[2]) : 200;
  char tmpl[] = "/tmp/hook-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  pid_t daemon = spawn({bin + "/tarvicd"}, "/dev/null", dir + "/tarvicd.log");
  struct stat st;
  for (int i = 0; i < 500 && stat("/run/tarvicd/tarvicd.sock", &st) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A small population of other tasks for the enforcement passes of the one-CPU case.
  std::vector<pid_t> population;
  for (int i = 0; i < 20; i++)
    population.push_back(spawn({"/bin/sleep", "600"}, "/dev/null", "/dev/null"));

  const std::string id = "hookbench0123456789";
  mkdir("/run/runc", 0755);
  mkdir(("/run/runc/" + id).c_str(), 0755);  // keeps the record from the daemon's sweep
  writeFile(dir + "/state.json", "{\"ociVersion\":\"1.0.2\",\"id\":\"" + id +
                                     "\",\"status\":\"created\",\"pid\":" +
                                     std::to_string(getpid()) + ",\"bundle\":\"" + dir + "\"}");
  std::string cpu = std::to_string(highestCPU());
  const Case cases[] = {{"no CPUs requested", ""}, {"one CPU requested (" + cpu + ")", cpu}};
  const std::string hook = bin + "/tarvigrip";
  const std::string state = dir + "/state.json";
  printf("runs per case: %d; population: %zu sleepers\n", runs, population.size());
  int status = 0;
  for (const auto& c : cases) {
    std::string env = c.cores.empty() ? "" : "\"ISOLATION_CORES=" + c.cores + "\"";
    std::string cpus = c.cores.empty()
                           ? ""
                           : ",\"linux\":{\"resources\":{\"cpu\":{\"cpus\":\"" + c.cores + "\"}}}";
    writeFile(dir + "/config.json", "{\"process\":{\"env\":[" + env + "]}" + cpus + "}");
    std::vector<double> truth, hooked;
    int failed = 0;
    for (int i = 0; i < runs; i++) {
      truth.push_back(timedRun({"/bin/true", "--state", "prestart"}, state));
      double ms = timedRun({hook, "--state", "prestart"}, state);
      if (ms < 0) failed++;
      hooked.push_back(ms);
      // Gives the CPU back so that every prestart makes a fresh isolation.
      if (!c.cores.empty()) timedRun({hook, "--state", "poststop"}, state);
    }
    double t = median(truth), h = median(hooked);
    printf("%-28s /bin/true %7.2f ms  tarvigrip %7.2f ms  difference %+7.2f ms%s\n", c.name.c_str(),
           t, h, h - t, failed ? "  (some runs failed)" : "");
    if (failed) status = 1;
  }
  for (pid_t p : population) kill(p, SIGKILL);
  kill(daemon, SIGTERM);
  while (wait(nullptr) > 0) {
  }
  std::string cmd = "rm -rf " + dir;
  if (system(cmd.c_str()) != 0) status = 1;
  return status;
}
