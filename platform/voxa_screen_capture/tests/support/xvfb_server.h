#pragma once
// A throw-away Xvfb for tests: started on a display number it picks itself (-displayfd), ended by
// its pid when the object goes (and by the kernel if this process dies first).
#include <sys/types.h>

#include <string>

namespace voxa::testing {

class XvfbServer {
 public:
  // Starts "Xvfb -screen 0 <width>x<height>x24"; started() tells whether it came up.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool started() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

  // Ends the server now (SIGTERM, then waits for it).
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs program with arguments and DISPLAY set to display; true when it exits with 0.
bool RunWithDisplay(const std::string& display, const char* program, const char* const* args);

// Paints the display's root window one colour, as "xsetroot -solid <colour>" does.
bool PaintRoot(const std::string& display, const char* colour);

}  // namespace voxa::testing
