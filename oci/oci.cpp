#include "oci/oci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "oci/json_scan.h"
#include "utils/sys_error.h"
#include "utils/text.h"

namespace tarvi::oci {
namespace {

using Kind = JSONCursor::Kind;

// Keeps the first type fault while decoding goes on to the end: the error names the first value
// of a wrong type in document order.
struct Decoder {
  JSONCursor& cur;
  Error err;

  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::String:
        return "string";
      case Kind::Bool:
        return "bool";
      case Kind::Array:
        return "array";
      case Kind::Object:
        return "object";
      default:
        return "number";
    }
  }

  // Records a value of the wrong kind and passes over it.
  void fail(const std::string& where, const std::string& type) {
    Kind k = cur.Peek();
    if (!err) {
      err = Error(std::string("json: cannot unmarshal ") + kindName(k) + " into " + where +
                  " of type " + type);
    }
    cur.Skip();
  }

  // Null leaves a value as it was; true when the next value was null (and is consumed).
  bool null() {
    if (cur.Peek() != Kind::Null) return false;
    cur.Skip();
    return true;
  }
};

// Member names match without regard to the case of ASCII letters; every other byte must be
// equal.
bool equalFold(const std::string& a, const char* b) {
  if (a.size() != strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Calls `fn(name)` for each member of the next object in document order whose key matches one
// of `names`, with the canonical name; other members are passed over.
template <typename Fn>
void eachMember(Decoder& d, std::initializer_list<const char*> names, Fn fn) {
  d.cur.Members([&](const std::string& key) {
    for (const char* n : names) {
      if (equalFold(key, n)) return fn(std::string(n));
    }
    d.cur.Skip();
  });
}

// The place of a type fault in the error text: "Go struct field <Struct>.<path>".
std::string field(const char* goStruct, const std::string& path) {
  return std::string("Go struct field ") + goStruct + "." + path;
}

void decodeString(Decoder& d, std::string& out, const std::string& where) {
  if (d.null()) return;
  if (d.cur.Peek() != Kind::String) return d.fail(where, "string");
  out = d.cur.String();
}

// An int member takes only a whole number in the 64-bit range: no fraction, no exponent.
bool parseInt(std::string_view lit, int64_t* out) {
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return ec == std::errc() && ptr == lit.data() + lit.size();
}

void decodeInt(Decoder& d, int64_t& out, const std::string& where) {
  if (d.null()) return;
  if (d.cur.Peek() != Kind::Number) return d.fail(where, "int");
  std::string_view lit = d.cur.Number();
  if (!parseInt(lit, &out) && !d.err) {
    d.err = Error("json: cannot unmarshal number " + std::string(lit) + " into " + where +
                  " of type int");
  }
}

void decodeStrings(Decoder& d, std::vector<std::string>& out, const std::string& where) {
  if (d.null()) {
    out.clear();
    return;
  }
  if (d.cur.Peek() != Kind::Array) return d.fail(where, "[]string");
  out.clear();
  d.cur.Elements([&] {
    out.emplace_back();
    decodeString(d, out.back(), where);
  });
}

// Decodes an object member into an optional struct; null leaves it empty.
template <typename T, typename Fn>
void decodeObject(Decoder& d, std::optional<T>& out, const std::string& where,
                  const char* goType, Fn members) {
  if (d.null()) {
    out.reset();
    return;
  }
  if (d.cur.Peek() != Kind::Object) return d.fail(where, goType);
  if (!out) out.emplace();
  members(*out);
}

void decodeCPU(Decoder& d, std::optional<LinuxCPU>& out, const std::string& path) {
  decodeObject(d, out, field("LinuxResources", path), "specs.LinuxCPU", [&](LinuxCPU& cpu) {
    eachMember(d, {"cpus", "mems"}, [&](const std::string& n) {
      decodeString(d, n == "cpus" ? cpu.cpus : cpu.mems, field("LinuxCPU", path + "." + n));
    });
  });
}

void decodeLinux(Decoder& d, std::optional<Linux>& out) {
  decodeObject(d, out, field("Spec", "linux"), "specs.Linux", [&](Linux& l) {
    eachMember(d, {"resources", "cgroupsPath"}, [&](const std::string& n) {
      if (n == "cgroupsPath") return decodeString(d, l.cgroupsPath, field("Linux", "linux." + n));
      decodeObject(d, l.resources, field("Linux", "linux.resources"), "specs.LinuxResources",
                   [&](LinuxResources& r) {
                     eachMember(d, {"cpu"}, [&](const std::string&) {
                       decodeCPU(d, r.cpu, "linux.resources.cpu");
                     });
                   });
    });
  });
}

// Null clears the map; a repeated key keeps its last value.
void decodeAnnotations(Decoder& d, std::map<std::string, std::string>& out,
                       const std::string& where) {
  if (d.null()) return out.clear();
  if (d.cur.Peek() != Kind::Object) return d.fail(where, "map[string]string");
  d.cur.Members([&](const std::string& k) { decodeString(d, out[k], where); });
}

// Checks the syntax of the first value; on success `*end` is one past it.
Error scanFirst(std::string_view text, size_t* end) {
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
  *end = scan.end;
  return {};
}

}  // namespace

Result<State> DecodeState(std::string_view text) {
  size_t end = 0;
  if (Error err = scanFirst(text, &end); err) {
    // Decoding the whole input at once, a short input is simply that.
    std::string msg = err.Message();
    if (msg == "EOF" || msg == "unexpected EOF") return Error("unexpected end of JSON input");
    return err;
  }
  if (std::string tail = CheckJSONTail(text, end); !tail.empty()) return Error(tail);
  JSONCursor cur(text.substr(0, end));
  Decoder d{cur};
  State s;
  if (d.null()) return s;
  if (cur.Peek() != Kind::Object) {
    d.fail("Go value", "specs.State");
    return d.err;
  }
  eachMember(d, {"ociVersion", "id", "status", "pid", "bundle", "annotations"},
             [&](const std::string& n) {
               std::string where = field("State", n);
               if (n == "ociVersion") return decodeString(d, s.ociVersion, where);
               if (n == "id") return decodeString(d, s.id, where);
               if (n == "status") return decodeString(d, s.status, where);
               if (n == "bundle") return decodeString(d, s.bundle, where);
               if (n == "pid") return decodeInt(d, s.pid, where);
               decodeAnnotations(d, s.annotations, where);
             });
  if (d.err) return d.err;
  return s;
}

Result<Spec> DecodeSpec(std::string_view text) {
  size_t end = 0;
  if (Error err = scanFirst(text, &end); err) return err;
  JSONCursor cur(text.substr(0, end));
  Decoder d{cur};
  Spec spec;
  if (d.null()) return spec;
  if (cur.Peek() != Kind::Object) {
    d.fail("Go value", "specs.Spec");
    return d.err;
  }
  eachMember(d, {"ociVersion", "process", "linux", "annotations"}, [&](const std::string& n) {
    if (n == "ociVersion") return decodeString(d, spec.ociVersion, field("Spec", n));
    if (n == "linux") return decodeLinux(d, spec.linuxConfig);
    if (n == "annotations") return decodeAnnotations(d, spec.annotations, field("Spec", n));
    decodeObject(d, spec.process, field("Spec", n), "specs.Process", [&](Process& p) {
      eachMember(d, {"env"}, [&](const std::string&) {
        decodeStrings(d, p.env, field("Process", "process.env"));
      });
    });
  });
  if (d.err) return d.err;
  return spec;
}

}  // namespace tarvi::oci

namespace tarvi {
namespace {

// Reads `fd` to its end. Past `limit` bytes the read stops with "read <name>: larger than
// 16 MiB": input that big is no hook input, and reading on would only cost memory and time.
Result<std::string> readAtMost(int fd, size_t limit, size_t sizeHint, const std::string& name) {
  std::string buf;
  buf.resize(std::min(sizeHint, limit) + 1);
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (used > limit) return Error("read " + name + ": larger than 16 MiB");
      buf.resize(std::min(buf.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + name + ": " + ErrnoText(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);
  return buf;
}

const char* fileType(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "irregular file";
}

// The content of the opened "config.json", refused when it is not a file or too big.
Result<std::string> readSpecFile(int fd, const std::string& path, struct stat* st) {
  if (::fstat(fd, st) != 0) return PathError("stat", path, errno);
  // A pipe or a device may never end; only a file has a known end.
  if (!S_ISREG(st->st_mode)) {
    return Error::Format("spec file %s is a %s, not a regular file", path.c_str(),
                         fileType(st->st_mode));
  }
  if (static_cast<uint64_t>(st->st_size) > kMaxHookInput) {
    return Error("read " + path + ": larger than 16 MiB");
  }
  return readAtMost(fd, kMaxHookInput, static_cast<size_t>(st->st_size), path);
}

}  // namespace

Result<oci::State> ParseHookState(int fd, const std::string& name) {
  Result<std::string> text = readAtMost(fd, kMaxHookInput, 64 * 1024, name);
  if (!text.Ok()) return text.Err();
  return oci::DecodeState(text.Value());
}

Result<std::string> ReadSpecFile(const std::string& path, struct stat* st) {
  struct stat own;
  // Without O_NONBLOCK a named pipe with no writer would hold the open forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Error::Format("spec file %s not exist", path.c_str());
    return PathError("open", path, errno);
  }
  Result<std::string> text = readSpecFile(fd, path, st != nullptr ? st : &own);
  ::close(fd);
  return text;
}

Result<oci::Spec> FillSpec(const std::string& path) {
  Result<std::string> text = ReadSpecFile(path);
  if (!text.Ok()) return text.Err();
  return oci::DecodeSpec(text.Value());
}

}  // namespace tarvi
