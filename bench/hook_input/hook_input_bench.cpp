// What large and hostile inputs cost the hook: wall time and peak RSS of whole tarvigrip runs
// without a mode (state and config.json are read and decoded, the daemon is never contacted),
// for a 10 MB valid config.json against a small one measured in the same run, and the time to
// refuse a 200 MB config.json and a named pipe with and without a writer.
// Usage: hook_input_bench <bin dir> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms = -1;
  long rssKb = 0;
};

// One hook run with `state` on standard input; -1 ms when it failed or wrote an error record.
Run hookRun(const std::string& hook, const std::string& state, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, state.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* args[] = {const_cast<char*>(hook.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  Run r;
  if (posix_spawn(&pid, hook.c_str(), &fa, nullptr, args, environ) == 0) {
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      r.rssKb = ru.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

Run medianRun(const std::string& hook, const std::string& state, const std::string& err,
              int runs) {
  std::vector<Run> all;
  for (int i = 0; i < runs; i++) all.push_back(hookRun(hook, state, err));
  std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  return all[all.size() / 2];
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A configuration as an engine writes it, grown to about `bytes` with mounts, environment
// entries and annotations, the parts that grow in real configurations.
std::string bigConfig(size_t bytes) {
  std::string mounts, env, notes;
  for (int i = 0; mounts.size() < bytes / 2; i++) {
    mounts += std::string(i ? "," : "") + R"({"destination":"/data/volume-)" + std::to_string(i) +
              R"(","type":"bind","source":"/var/lib/volumes/volume-)" + std::to_string(i) +
              R"(/_data","options":["rbind","rprivate","nosuid","nodev"]})";
  }
  for (int i = 0; env.size() < bytes / 4; i++) {
    env += ",\"VARIABLE_" + std::to_string(i) + "=" + std::string(40, 'v') + "\"";
  }
  for (int i = 0; notes.size() < bytes / 4; i++) {
    notes += std::string(i ? "," : "") + "\"org.example.note." + std::to_string(i) + "\":\"" +
             std::string(60, 'n') + "\"";
  }
  return R"({"ociVersion":"1.0.2","process":{"env":["PATH=/bin","ISOLATION_CORES=2-3")" + env +
         R"(],"args":["sh"]},"mounts":[)" + mounts + R"(],"annotations":{)" + notes +
         R"(},"linux":{"resources":{"cpu":{"cpus":"2-3","mems":"0"}}}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: hook_input_bench <bin dir> [runs]\n");
    return 2;
  }
  const std::string hook = std::string(argv[1]) + "/tarvigrip";
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  char tmpl[] = "/tmp/hook-input-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string err = dir + "/err.log";
  int status = 0;
  auto stateFor = [&](const std::string& bundle) {
    std::string path = bundle + "/state.json";
    writeFile(path, R"({"ociVersion":"1.0.2","id":"bench","pid":1,"bundle":")" + bundle + "\"}");
    return path;
  };

  const std::string small = dir + "/small", large = dir + "/large";
  mkdir(small.c_str(), 0755);
  mkdir(large.c_str(), 0755);
  writeFile(small + "/config.json", bigConfig(2000));
  // Written by a child: the kernel counts a spawned program's peak RSS from the spawning
  // process's peak, which must stay far below what is measured.
  pid_t writer = fork();
  if (writer == 0) {
    writeFile(large + "/config.json", bigConfig(10'000'000));
    _exit(0);
  }
  waitpid(writer, nullptr, 0);
  struct stat st;
  stat((large + "/config.json").c_str(), &st);
  Run base = medianRun(hook, stateFor(small), err, runs);
  Run big = medianRun(hook, stateFor(large), err, runs);
  if (base.ms < 0 || big.ms < 0 || !readFile(err).empty()) {
    fprintf(stderr, "a hook run failed: %s\n", readFile(err).c_str());
    status = 1;
  }
  printf("runs per case: %d (medians)\n", runs);
  printf("small config.json (%5.1f kB): %8.2f ms  peak RSS %6ld kB\n", 2.0, base.ms, base.rssKb);
  printf("large config.json (%5.1f MB): %8.2f ms  peak RSS %6ld kB\n",
         static_cast<double>(st.st_size) / 1e6, big.ms, big.rssKb);
  printf("large / small: time x%.1f, RSS x%.2f; large costs %+.2f ms, %+ld kB\n",
         big.ms / base.ms, static_cast<double>(big.rssKb) / static_cast<double>(base.rssKb),
         big.ms - base.ms, big.rssKb - base.rssKb);

  // Refusals: these runs log one error record each, so only their time is measured.
  const std::string huge = dir + "/huge", fifo = dir + "/fifo";
  mkdir(huge.c_str(), 0755);
  mkdir(fifo.c_str(), 0755);
  writeFile(huge + "/config.json", "{\"a\":\"");
  if (truncate((huge + "/config.json").c_str(), 200'000'000) != 0) status = 1;
  mkfifo((fifo + "/config.json").c_str(), 0644);
  Run refusedHuge = hookRun(hook, stateFor(huge), err);
  Run pipeAlone = hookRun(hook, stateFor(fifo), err);
  int pipeFd = open((fifo + "/config.json").c_str(), O_RDWR);
  const char config[] = R"({"process":{"env":[]}})";
  if (write(pipeFd, config, sizeof config - 1) < 0) status = 1;
  Run pipeWritten = hookRun(hook, stateFor(fifo), err);
  close(pipeFd);
  printf("200 MB config.json refused in %.2f ms; named pipe without writer %.2f ms, with a "
         "writer holding it open %.2f ms (small config: %.2f ms)\n",
         refusedHuge.ms, pipeAlone.ms, pipeWritten.ms, base.ms);

  std::string cmd = "rm -rf " + dir;
  if (system(cmd.c_str()) != 0) status = 1;
  return status;
}
