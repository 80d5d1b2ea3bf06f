#pragma once
// The terminal while the table view owns it: alternate screen, hidden cursor, keys
// unbuffered and without echo or signal generation (Ctrl+C arrives as a key). Everything
// is put back by Close, once.
#include <termios.h>

#include <string>
#include <string_view>

#include "hidferry/debug/table.hpp"

namespace ferry::hidferry::debug {

// Capabilities of the terminal, read from its terminfo entry.
struct TermCaps {
  std::string enterAltScreen, leaveAltScreen, hideCursor, showCursor, resetAttrs;
  std::string clearToEol, clearToEos;
  std::string frameOn;                 // foreground colour 240 or its nearest; may be empty
  std::string (*moveTo)(int row) = nullptr;
};

class Terminal {
 public:
  ~Terminal() { Close(); }

  // Takes the terminal over; why it cannot, or "" once it has.
  std::string Open();
  void Close();
  // Paints the whole frame each time: log lines that share the terminal are painted over.
  void Draw(const std::string& view);

  int Input() const { return in_; }
  TableStyles Styles() const;

 private:
  int out_ = -1;
  int in_ = -1;
  int ownIn_ = -1;
  bool open_ = false;
  bool capsLoaded_ = false;
  bool restoreModes_ = false;
  termios saved_{};
  TermCaps caps_;
};

// Names the key at the start of terminal input and consumes its bytes. Only Ctrl+C
// matters to the view; the rest are named so that they can be told apart when debugging.
std::string NextKey(std::string_view& in);

}  // namespace ferry::hidferry::debug
