#pragma once
// Command-line flags: one or two leading dashes, "-name value" or "-name=value" for text
// flags, a bare name or "-name=true|false" for booleans. Parsing stops at the first
// argument that is not a flag, or after "--".
#include <map>
#include <string>
#include <vector>

namespace ferry {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string defaultValue, std::string usage);
  void Bool(std::string name, bool* target, bool defaultValue, std::string usage);

  enum class Result { Ok, Help, Error };
  // Parses args (without the program name). On Error, Message() holds the reason.
  Result Parse(const std::vector<std::string>& args);
  // Parse, and on -h/-help or an error print to stderr and exit (0 or 2).
  void ParseOrExit(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Message() const { return message_; }
  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;
    std::string usage;
  };
  bool set(const std::string& name, Flag& f, const std::string& value);
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace ferry
