#pragma once
// Puts the calling thread (and every process and thread it starts afterwards) into a
// network namespace of its own, joined to a second one by a veth pair, so that the
// multicast a relay child sends never reaches the machine's own interfaces. Both
// namespaces are deleted again by the destructor.
#include <string>

namespace ferry::test {

class NetnsScope {
 public:
  NetnsScope();  // check ok() before use
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the namespace could not be made (not root, no ip command, ...).
  const std::string& error() const { return error_; }
  const std::string& name() const { return inside_; }

 private:
  std::string inside_, peer_, error_;
  int original_ = -1;
};

}  // namespace ferry::test
