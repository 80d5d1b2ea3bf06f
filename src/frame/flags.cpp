#include "frame/flags.hpp"
#include "frame/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ferry {
namespace {

bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{false, target, nullptr, std::move(defaultValue), std::move(usage)};
}

void FlagSet::Bool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[std::move(name)] = Flag{true, nullptr, target, defaultValue ? "true" : "", std::move(usage)};
}

bool FlagSet::set(const std::string& name, Flag& f, const std::string& value) {
  if (!f.isBool) {
    *f.text = value;
    return true;
  }
  bool b;
  if (!parseBool(value, b)) {
    message_ = "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
    return false;
  }
  *f.boolean = b;
  return true;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  message_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = "bad flag syntax: " + a;
      return Result::Error;
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Result::Help;
      message_ = "flag provided but not defined: -" + name;
      return Result::Error;
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (!set(name, f, hasValue ? value : "true")) return Result::Error;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + name;
        return Result::Error;
      }
      value = args[++i];
    }
    if (!set(name, f, value)) return Result::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A one-letter bool flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    for (std::size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f.defaultText.empty()) line += " (default " + (f.isBool ? f.defaultText : quote(f.defaultText)) + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Result::Ok: return;
    case Result::Help:
      log::Stderr(Usage());
      std::exit(0);
    case Result::Error:
      log::Stderr(message_ + "\n" + Usage());
      std::exit(2);
  }
}

}  // namespace ferry
