/*
 * Decodes an OCI container state and selected parts of an OCI runtime spec from JSON, wording its
 * errors as Go's decoder does. A syntax scan finds the end of the first value, that value is
 * parsed, and its members are then walked into the structs while a Decoder carries the first type
 * fault along. A state must be the whole input, whereas a spec may be followed by anything.
 * ParseHookState therefore reads its descriptor to the end, while FillSpec reads a file in growing
 * chunks and stops once the first value is settled.
 */
#include "utils/oci.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/json_scan.h"
#include "utils/text.h"

namespace tarvi::oci {
namespace {

using json = nlohmann::ordered_json;

// Collects the first type fault, as Go's decoder does, while decoding goes on.
struct Decoder {
  // Looked at after the whole walk; if it is set by then, the partly filled result is dropped and
  // this error returned.
  Error err;

  // Later faults are ignored, so the message names the first one in document order.
  void fail(const json& v, const std::string& where, const std::string& type) {
    if (err) return;
    err = Error("json: cannot unmarshal " + kind(v) + " into " + where + " of type " + type);
  }

  // A null would come out as "number", so callers handle null before they report a fault.
  static std::string kind(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "number";
  }
};

// Go's ASCII case folding of member names.
bool equalFold(const std::string& a, const char* b) {
  // Equal lengths keep b[i] inside the name throughout the loop below.
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Calls `fn(name, value)` for each member of `obj` in document order whose key matches one of
// `names`, with the canonical name.
template <typename Fn>
void eachMember(const json& obj, std::initializer_list<const char*> names, Fn fn) {
  // Keys that differ only in case, such as "id" and "ID", each reach `fn`, so a later string
  // overwrites an earlier one.
  for (const auto& [key, value] : obj.items()) {
    for (const char* n : names) {
      if (equalFold(key, n)) {
        fn(std::string(n), value);
        break;
      }
    }
  }
}

// "Go struct field <Struct>.<path>" as Go names the place of a fault.
std::string field(const char* goStruct, const std::string& path) {
  return std::string("Go struct field ") + goStruct + "." + path;
}

void decodeString(Decoder& d, const json& v, std::string& out, const std::string& where) {
  if (v.is_null()) return;
  if (!v.is_string()) return d.fail(v, where, "string");
  out = v.get<std::string>();
}

void decodeInt(Decoder& d, const json& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return;
  // The JSON library stores a parsed negative integer as signed and any other as unsigned: -3 is
  // taken here, 42 by the next branch. Numbers such as 1.5, or integers above INT64_MAX, fall
  // through to the fault that quotes them.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number()) {
    // This message holds the number's own text, which fail() cannot add, so the rule that the
    // first fault wins is repeated here.
    if (!d.err)
      d.err =
          Error("json: cannot unmarshal number " + v.dump() + " into " + where + " of type int");
  } else {
    d.fail(v, where, "int");
  }
}

void decodeStrings(Decoder& d, const json& v, std::vector<std::string>& out,
                   const std::string& where) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return d.fail(v, where, "[]string");
  // Emptied first, so that a repeated member replaces the earlier list instead of adding to it.
  out.clear();
  for (const auto& e : v) {
    out.emplace_back();
    // A null element leaves the empty string just added, so the elements after it keep their
    // positions.
    decodeString(d, e, out.back(), where);
  }
}

// Decodes an object member into an optional struct; null leaves it empty.
template <typename T, typename Fn>
void decodeObject(Decoder& d, const json& v, std::optional<T>& out, const std::string& where,
                  const char* goType, Fn members) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) return d.fail(v, where, goType);
  // A struct that is already there is kept: "linux" followed by "Linux" fills the same one, and
  // members the second lacks keep their values.
  if (!out) out.emplace();
  members(*out);
}

// `path` is the place of the object from the top of the spec. Faults in its members add their name
// to it, giving for example "LinuxCPU.linux.resources.cpu.cpus".
void decodeCPU(Decoder& d, const json& v, std::optional<LinuxCPU>& out, const std::string& path) {
  decodeObject(d, v, out, field("LinuxResources", path), "specs.LinuxCPU", [&](LinuxCPU& cpu) {
    // Runs after decodeObject has made sure that `v` is an object, so the keys walked here are
    // member names.
    eachMember(v, {"cpus", "mems"}, [&](const std::string& n, const json& m) {
      decodeString(d, m, n == "cpus" ? cpu.cpus : cpu.mems, field("LinuxCPU", path + "." + n));
    });
  });
}

void decodeLinux(Decoder& d, const json& v, std::optional<Linux>& out) {
  decodeObject(d, v, out, field("Spec", "linux"), "specs.Linux", [&](Linux& l) {
    eachMember(v, {"resources", "cgroupsPath"}, [&](const std::string& n, const json& m) {
      if (n == "cgroupsPath")
        return decodeString(d, m, l.cgroupsPath, field("Linux", "linux." + n));
      decodeObject(d, m, l.resources, field("Linux", "linux.resources"), "specs.LinuxResources",
                   [&](LinuxResources& r) {
                     eachMember(m, {"cpu"}, [&](const std::string&, const json& c) {
                       decodeCPU(d, c, r.cpu, "linux.resources.cpu");
                     });
                   });
    });
  });
}

// Checks the syntax of the first value and parses it; `text` is cut to that value.
Result<json> parseFirst(std::string_view text, size_t* end) {
  // `end` is written on success alone. It counts bytes of `text` as given, not of the repaired
  // copy parsed below, whose length can differ.
  JSONScan scan = ScanJSONValue(text);
  switch (scan.outcome) {
    case JSONScan::Outcome::Empty:
      return Error("EOF");
    case JSONScan::Outcome::Truncated:
      return Error("unexpected EOF");
    case JSONScan::Outcome::Invalid:
      return Error(scan.message);
    case JSONScan::Outcome::Value:
      break;
  }
  // The scan has accepted the syntax; bytes that are not UTF-8 can only be inside strings, where
  // they read as U+FFFD.
  json v = json::parse(ToValidUTF8(text.substr(0, scan.end)), nullptr, false);
  // With exceptions turned off in the call above, a text the parser refuses comes back as a
  // discarded value instead of a throw.
  if (v.is_discarded()) return Error("invalid JSON text");
  *end = scan.end;
  return v;
}

}  // namespace

Result<State> DecodeState(std::string_view text) {
  size_t end = 0;
  Result<json> v = parseFirst(text, &end);
  if (!v.Ok()) {
    // Decoding the whole input at once, a short input is simply that.
    std::string msg = v.Err().Message();
    if (msg == "EOF" || msg == "unexpected EOF") return Error("unexpected end of JSON input");
    return v.Err();
  }
  // Checked before the members are walked, so a text with both a tail and a type fault reports the
  // tail.
  if (std::string tail = CheckJSONTail(text, end); !tail.empty()) return Error(tail);
  Decoder d;
  State s;
  const json& obj = v.Value();
  // A bare null counts as a state with nothing filled in, not as a fault.
  if (obj.is_null()) return s;
  if (!obj.is_object()) {
    d.fail(obj, "Go value", "specs.State");
    return d.err;
  }
  eachMember(obj, {"ociVersion", "id", "status", "pid", "bundle", "annotations"},
             [&](const std::string& n, const json& m) {
               std::string where = field("State", n);
               if (n == "ociVersion") return decodeString(d, m, s.ociVersion, where);
               if (n == "id") return decodeString(d, m, s.id, where);
               if (n == "status") return decodeString(d, m, s.status, where);
               if (n == "bundle") return decodeString(d, m, s.bundle, where);
               if (n == "pid") return decodeInt(d, m, s.pid, where);
               if (m.is_null()) return s.annotations.clear();
               if (!m.is_object()) return d.fail(m, where, "map[string]string");
               // Indexing the map creates the entry before its value is decoded, so a null value
               // leaves the key with an empty string.
               for (const auto& [k, val] : m.items()) decodeString(d, val, s.annotations[k], where);
             });
  if (d.err) return d.err;
  return s;
}

Result<Spec> DecodeSpec(std::string_view text) {
  size_t end = 0;
  Result<json> v = parseFirst(text, &end);
  // "EOF" and "unexpected EOF" pass unchanged here, unlike in DecodeState, and `end` goes unused
  // because text after the value does not matter.
  if (!v.Ok()) return v.Err();
  Decoder d;
  Spec spec;
  const json& obj = v.Value();
  if (obj.is_null()) return spec;
  if (!obj.is_object()) {
    d.fail(obj, "Go value", "specs.Spec");
    return d.err;
  }
  eachMember(obj, {"ociVersion", "process", "linux"}, [&](const std::string& n, const json& m) {
    if (n == "ociVersion") return decodeString(d, m, spec.ociVersion, field("Spec", n));
    if (n == "linux") return decodeLinux(d, m, spec.linuxConfig);
    decodeObject(d, m, spec.process, field("Spec", n), "specs.Process", [&](Process& p) {
      eachMember(m, {"env"}, [&](const std::string&, const json& e) {
        decodeStrings(d, e, p.env, field("Process", "process.env"));
      });
    });
  });
  if (d.err) return d.err;
  return spec;
}

}  // namespace tarvi::oci

namespace tarvi {
namespace {

// The system's text with its first letter in lower case, as Go prints it: "Is a directory" becomes
// "is a directory".
std::string goErrno(int e) {
  std::string s = strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads more of `fd` into `buf`, at most `want` bytes; false at the end of the input.
Result<bool> readMore(int fd, std::string& buf, size_t want, const std::string& name) {
  // The buffer is grown first so that read() can write behind the bytes already held. It is then
  // cut to what arrived, or back to its old length on failure.
  size_t old = buf.size();
  buf.resize(old + want);
  ssize_t n;
  do {
    n = ::read(fd, buf.data() + old, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Copied at once, so that nothing called before the message is built can change it.
    int e = errno;
    buf.resize(old);
    return Error("read " + name + ": " + goErrno(e));
  }
  buf.resize(old + static_cast<size_t>(n));
  return n > 0;
}

}  // namespace

Result<oci::State> ParseHookState(int fd, const std::string& name) {
  std::string buf;
  for (;;) {
    // The loop ends when a read returns no bytes, so on a pipe this waits until every write end is
    // closed.
    Result<bool> more = readMore(fd, buf, 64 * 1024, name);
    if (!more.Ok()) return more.Err();
    if (!more.Value()) break;
  }
  return oci::DecodeState(buf);
}

Result<oci::Spec> FillSpec(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gets this wording; other failures, such as a path that runs through a
    // regular file, name the system's cause.
    if (errno == ENOENT) return Error::Format("spec file %s not exist", path.c_str());
    return Error("open " + path + ": " + goErrno(errno));
  }
  // Only as much is read as the first value needs, so a configuration followed by anything,
  // even an endless stream, loads.
  std::string buf;
  // Every pass scans the buffer again from its start, so the chunks double to keep the passes few:
  // 16 KiB, 32 KiB and so on, up to 1 MiB from the seventh read.
  size_t chunk = 16 * 1024;
  for (;;) {
    Result<bool> more = readMore(fd, buf, chunk, path);
    if (!more.Ok()) {
      ::close(fd);
      return more.Err();
    }
    JSONScan scan = ScanJSONValue(buf);
    // More input cannot mend invalid syntax. A value that reaches the very end of the buffer may
    // still go on, as 12 may be the start of 123, so it counts as complete only with a byte behind
    // it or at the end of the input.
    bool done = !more.Value() || scan.outcome == JSONScan::Outcome::Invalid ||
                (scan.outcome == JSONScan::Outcome::Value && scan.end < buf.size());
    if (done) break;
    chunk = std::min<size_t>(chunk * 2, 1 << 20);
  }
  ::close(fd);
  // The text is decoded whatever ended the loop, so an empty, cut off or invalid file gets its
  // message from there.
  return oci::DecodeSpec(buf);
}

}  // namespace tarvi
