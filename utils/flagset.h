#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarvi::flags {

/// Single-set option parsing: one or two leading dashes, the value after "=" or as the next
/// argument, switches take no next argument, parsing stops at the first argument that is not an
/// option or after "--". Error texts name an option with one dash ("flag provided but not
/// defined: -x", "flag needs an argument: -x") and a malformed argument as given ("bad flag
/// syntax: ---x").
class FlagSet {
 public:
  /// Checks and stores a value; returns the reason it is not valid.
  using Setter = std::function<Error(const std::string& value)>;

  /// A text option; every name in `names` refers to it.
  void String(const std::vector<std::string>& names, std::string def);
  /// A repeatable text option; each occurrence appends one value, checked by `check` when given
  /// ("invalid value %q for flag -%s: %v").
  void StringList(const std::vector<std::string>& names, Setter check = nullptr);
  /// A switch (true/false; "-x" or "-x=false").
  void Bool(const std::vector<std::string>& names);
  /// A text option whose value is checked by `check` ("invalid value %q for flag -%s: %v").
  void Checked(const std::vector<std::string>& names, std::string def, Setter check);

  /// Parses `args` (without the program name). Returns the first fault. "-h"/"-help" when not
  /// defined return kErrHelp.
  Error Parse(const std::vector<std::string>& args);

  /// The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  /// Current value of a text option (its default when not given); "" for an unknown name.
  std::string Get(const std::string& name) const;
  /// All values of a list option, in order.
  std::vector<std::string> GetList(const std::string& name) const;
  /// Whether a switch is on.
  bool GetBool(const std::string& name) const;
  /// Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;

  static const Error kErrHelp;

 private:
  enum class Kind { Text, List, Switch };
  struct Flag {
    Kind kind;
    std::string value;
    std::vector<std::string> list;
    bool set = false;
    Setter check;
  };
  void add(const std::vector<std::string>& names, std::shared_ptr<Flag> f);
  Error parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);

  std::map<std::string, std::shared_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarvi::flags
