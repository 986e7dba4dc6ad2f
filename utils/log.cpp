/*
 * Turns a message, a level and optional fields into one line, writes it to a descriptor and passes
 * it to the sinks. The printf-style functions go through vlog to Log, which stamps the time,
 * formats the record and then takes the lock to write. All settings live in one process-wide
 * State: level and timestamp style are atomics read without the lock, while descriptor, terminal
 * flag and sinks need it. Sinks receive the key=value text even when a terminal gets the coloured
 * form.
 */
#include "utils/log.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "utils/error.h"
#include "utils/text.h"

namespace tarvi::log {
namespace {

struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::atomic<bool> nanos{false};
  std::mutex mu;  // serialises output and guards sinks and fd
  int fd = 2;
  int tty = -1;  // -1: not probed yet
  std::vector<std::shared_ptr<Sink>> sinks;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

State& state() {
  // Built on first use, so logging also works from static initialisers elsewhere. The start time,
  // and with it the seconds in the coloured form, counts from that moment.
  static State s;
  return s;
}

bool safeChar(unsigned char c) {
  // A colon is not in the set, so FormatText writes every timestamp in quotes.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

const char* colorOf(Level l) {
  switch (l) {
    case Level::Debug:
    case Level::Trace: return "\x1b[37m";
    case Level::Warning: return "\x1b[33m";
    case Level::Error:
    case Level::Fatal:
    case Level::Panic: return "\x1b[31m";
    default: return "\x1b[36m";
  }
}

std::string formatColor(const Record& r, std::chrono::steady_clock::duration since) {
  std::string name = LevelName(r.level);
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  // Cuts the name to a fixed width: "warning" becomes WARN and "error" becomes ERRO.
  name.resize(4);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string out = Sprintf("%s%s\x1b[0m[%04lld] %-44s", colorOf(r.level), name.c_str(),
                            static_cast<long long>(secs), r.msg.c_str());
  Fields f = r.fields;
  // Works on a copy, and the stable sort keeps fields with equal names in the order given.
  std::stable_sort(f.begin(), f.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, v] : f) out += Sprintf(" %s%s\x1b[0m=%s", colorOf(r.level), k.c_str(), v.c_str());
  return out;
}

void vlog(Level level, const Fields& fields, const char* fmt, va_list ap) {
  // Log checks again, but testing here spares a disabled record the cost of formatting.
  if (!Enabled(level)) return;
  Log(level, VSprintf(fmt, ap), fields);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  static const std::pair<const char*, Level> names[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warning}, {"warning", Level::Warning}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto& [n, l] : names) {
    // The lengths must match first: text need not end in a null byte, and comparing only its own
    // length would accept prefixes such as "inf", or an empty text.
    if (text.size() == strlen(n) && strncasecmp(text.data(), n, text.size()) == 0) return l;
  }
  return std::nullopt;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, so times before 1970 leave a negative remainder. For -0.25 s,
  // secs is 0 and frac is -250000000, which become -1 and 750000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A non-zero fraction has a digit other than 0, which stops the trimming loop before the point:
  // 250000000 gives ".25".
  if (nanos && frac != 0) {
    std::string f = Sprintf(".%09ld", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes divide as positive numbers: 19800 gives
  // +05:30.
  off = off < 0 ? -off : off;
  return out + Sprintf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatValue(std::string_view v) {
  for (unsigned char c : v) {
    if (!safeChar(c)) return GoQuote(v);
  }
  return std::string(v);
}

std::string FormatText(const Record& r, bool nanos) {
  std::string out = "time=" + FormatValue(FormatTime(r.time, nanos));
  out += " level=";
  out += LevelName(r.level);
  out += " msg=" + FormatValue(r.msg);
  Fields f = r.fields;
  std::stable_sort(f.begin(), f.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [k, v] : f) out += " " + k + "=" + FormatValue(v);
  return out;
}

void SetLevel(Level level) { state().level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(state().level.load()); }
// Lower numbers are more severe: at Info (4), Warning (3) passes and Debug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= state().level.load(); }
void SetNanoTimestamps(bool on) { state().nanos = on; }

void AddSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> g(state().mu);
  state().sinks.push_back(std::move(sink));
}

void SetOutputFd(int fd) {
  std::lock_guard<std::mutex> g(state().mu);
  state().fd = fd;
  // Drops the cached answer so that the next record probes the new descriptor.
  state().tty = -1;
}

void Log(Level level, std::string msg, Fields fields) {
  if (!Enabled(level)) return;
  State& s = state();
  Record r{std::chrono::system_clock::now(), level, std::move(msg), std::move(fields)};
  // Formatted before the lock is taken, which keeps the time under it short.
  std::string text = FormatText(r, s.nanos.load());
  std::lock_guard<std::mutex> g(s.mu);
  if (s.tty < 0) s.tty = isatty(s.fd) ? 1 : 0;
  std::string line = s.tty ? formatColor(r, std::chrono::steady_clock::now() - s.start) : text;
  line += '\n';
  // write may accept only part of the line, so the rest is sent again. An error ends the loop, but
  // the sinks still get the record.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(s.fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The lock is still held, so a sink's Write must not log or add sinks: std::mutex cannot be
  // locked twice by one thread.
  for (auto& sink : s.sinks) sink->Write(level, text);
}

// va_start has to run in the variadic function itself, so each level needs its own body and the
// macro supplies it.
#define TARVI_LOG_FN(name, level)   \
  void name(const char* fmt, ...) { \
    va_list ap;                     \
    va_start(ap, fmt);              \
    vlog(level, {}, fmt, ap);       \
    va_end(ap);                     \
  }
// Fatalf only writes a record at that level; it does not end the process.
TARVI_LOG_FN(Fatalf, Level::Fatal)
TARVI_LOG_FN(Errorf, Level::Error)
TARVI_LOG_FN(Warnf, Level::Warning)
TARVI_LOG_FN(Infof, Level::Info)
TARVI_LOG_FN(Debugf, Level::Debug)
#undef TARVI_LOG_FN

#define TARVI_ENTRY_FN(name, level)              \
  void Entry::name(const char* fmt, ...) const { \
    va_list ap;                                  \
    va_start(ap, fmt);                           \
    vlog(level, fields_, fmt, ap);               \
    va_end(ap);                                  \
  }
TARVI_ENTRY_FN(Errorf, Level::Error)
TARVI_ENTRY_FN(Warnf, Level::Warning)
TARVI_ENTRY_FN(Infof, Level::Info)
TARVI_ENTRY_FN(Debugf, Level::Debug)
#undef TARVI_ENTRY_FN

}  // namespace tarvi::log
