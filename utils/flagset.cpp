/*
 * Keeps options in a map from name to shared Flag and walks an argument list to fill them in.
 * Aliases point at one Flag, so a value given under one name is read under the others. Parse calls
 * parseOne repeatedly; each call moves the shared index past what it used, or raises stop, and the
 * remainder becomes Args(). Options must be declared before Parse, which treats other names as
 * faults. Parse does not restore defaults, so a second run starts from the values of the first.
 */
#include "utils/flagset.h"

#include "utils/text.h"

namespace tarvi::flags {

const Error FlagSet::kErrHelp("flag: help requested");

void FlagSet::add(const std::vector<std::string>& names, std::shared_ptr<Flag> f) {
  // Declaring a name again replaces its map entry, while other aliases of the earlier option keep
  // the old Flag.
  for (const auto& n : names) flags_[n] = f;
}

void FlagSet::String(const std::vector<std::string>& names, std::string def) {
  add(names, std::make_shared<Flag>(Flag{.kind = Kind::Text, .value = std::move(def)}));
}

void FlagSet::StringList(const std::vector<std::string>& names, Setter check) {
  add(names, std::make_shared<Flag>(Flag{.kind = Kind::List, .check = std::move(check)}));
}

void FlagSet::Bool(const std::vector<std::string>& names) {
  add(names, std::make_shared<Flag>(Flag{.kind = Kind::Switch, .value = "false"}));
}

void FlagSet::Checked(const std::vector<std::string>& names, std::string def, Setter check) {
  add(names, std::make_shared<Flag>(
                 Flag{.kind = Kind::Text, .value = std::move(def), .check = std::move(check)}));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    // On a fault the options already read keep their new values and rest_ stays empty.
    if (Error err = parseOne(args, i, stop); err) return err;
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& s = args[i];
  // An empty argument or a lone "-" is positional. The index is not advanced, so it stays in the
  // remainder.
  if (s.size() < 2 || s[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      i++;
      stop = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error::Format("bad flag syntax: %s", s.c_str());
  }
  i++;
  bool hasValue = false;
  std::string value;
  // Splits at the first "=" only: "-l=a=b" gives l the value "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested after the lookup, so a declared "h" or "help" takes precedence.
    if (name == "help" || name == "h") return kErrHelp;
    return Error::Format("flag provided but not defined: -%s", name.c_str());
  }
  Flag& f = *it->second;
  if (f.kind == Kind::Switch) {
    if (!hasValue) value = "true";
    static const char* truths[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* falses[] = {"0", "f", "F", "FALSE", "false", "False"};
    bool ok = false;
    for (auto* t : truths) ok = ok || value == t;
    for (auto* t : falses) ok = ok || value == t;
    if (!ok) {
      return Error::Format("invalid boolean value %s for -%s: parse error",
                           GoQuote(value).c_str(), name.c_str());
    }
    // The check above has refused an empty value, so value[0] exists. GetBool compares with
    // "true", hence the single spelling.
    f.value = (value == "1" || value[0] == 't' || value[0] == 'T') ? "true" : "false";
    f.set = true;
    return {};
  }
  if (!hasValue) {
    if (i >= args.size()) return Error::Format("flag needs an argument: -%s", name.c_str());
    // The next argument is taken even if it starts with a dash: "-l -d" sets l to "-d".
    value = args[i++];
  }
  if (f.check) {
    // Runs before storing, so a refused value leaves the option as it was.
    if (Error err = f.check(value); err) {
      return Error::Format("invalid value %s for flag -%s: %s", GoQuote(value).c_str(),
                           name.c_str(), err.Message().c_str());
    }
  }
  if (f.kind == Kind::List) {
    f.list.push_back(value);
  } else {
    f.value = value;
  }
  f.set = true;
  return {};
}

std::string FlagSet::Get(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second->value;
}

std::vector<std::string> FlagSet::GetList(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::vector<std::string>() : it->second->list;
}

bool FlagSet::GetBool(const std::string& name) const { return Get(name) == "true"; }

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

}  // namespace tarvi::flags
