#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process-wide leveled logger: one record per line on standard error, key=value text away
// from a terminal, a coloured short form on one, and optional extra sinks (the system log).
namespace tarvi::log {

/// From the most to the least severe.
enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

/// Record fields; written after msg in the order of their names.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string msg;
  Fields fields;
};

/// A second destination for records; receives the key=value line without its line end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, const std::string& line) = 0;
};

/// Parses a level name without regard to case ("warn" and "warning" both name Warning).
std::optional<Level> ParseLevel(std::string_view text);
/// The lower-case name used in records ("warning", "info" ...).
const char* LevelName(Level level);

/// Local RFC 3339 time; with nanos, up to nine fraction digits with trailing zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t, bool nanos);
/// A value as written in a record: quoted with escapes unless it is made only of letters,
/// digits and + - . / @ ^ _.
std::string FormatValue(std::string_view v);
/// The key=value line of a record (no line end).
std::string FormatText(const Record& r, bool nanos);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
/// Nanosecond timestamps (after set-up); before that times are written to the second.
void SetNanoTimestamps(bool on);
/// Adds a sink that receives every record that passes the level.
void AddSink(std::shared_ptr<Sink> sink);
/// Redirects output (tests); the coloured form is chosen when the descriptor is a terminal.
void SetOutputFd(int fd);

/// Writes one record when its level is enabled.
void Log(Level level, std::string msg, Fields fields = {});

void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Infof(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Records that carry fields: log::WithFields({{"ID", id}}).Infof("...").
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Fields fields_;
};
inline Entry WithFields(Fields fields) { return Entry(std::move(fields)); }

}  // namespace tarvi::log
