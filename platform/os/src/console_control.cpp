/*
 * Turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into console control events. The signal handler only
 * writes the event as one byte to a pipe; a detached thread reads it and calls the registered
 * routines, so these run as ordinary code and may lock or allocate. The first registration creates
 * the pipe, the thread and the signal handlers, in that order. When no routine takes the event,
 * the signal's default action is carried out.
 */
#include "platform/os/console_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace Platform {

namespace {

int g_pipe[2] = {-1, -1};  // written by the signal handler, read by the dispatch thread

struct Registry {
  std::mutex mutex;
  std::vector<ConsoleCtrlHandlerRoutine> handlers;  // guarded by mutex
  bool installed = false;                           // guarded by mutex
};

// Never destroyed: the dispatch thread may still run while statics are torn down at exit.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

int SignalOf(uint32_t event) {
  switch (event) {
    case kCtrlCEvent: return SIGINT;
    case kCtrlBreakEvent: return SIGQUIT;
    case kCtrlShutdownEvent: return SIGTERM;
    default: return SIGHUP;
  }
}

extern "C" void OnSignal(int signal) {
  // The interrupted code may be about to read errno, so the write must not change it.
  const int savedErrno = errno;
  const unsigned char event = signal == SIGINT    ? kCtrlCEvent
                              : signal == SIGQUIT ? kCtrlBreakEvent
                              : signal == SIGTERM ? kCtrlShutdownEvent
                                                  : kCtrlCloseEvent;
  ssize_t ignored = ::write(g_pipe[1], &event, 1);
  (void)ignored;
  errno = savedErrno;
}

void Dispatch(uint32_t event) {
  // Routines run on a copy, outside the lock, so one may call SetConsoleCtrlHandler without
  // deadlock.
  std::vector<ConsoleCtrlHandlerRoutine> handlers;
  {
    std::lock_guard<std::mutex> lock(GetRegistry().mutex);
    handlers = GetRegistry().handlers;
  }
  // The newest routine is asked first, and the first to return true ends the search.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if ((*it)(event)) return;
  }
  const int signal = SignalOf(event);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void DispatchLoop() {
  for (;;) {
    unsigned char event = 0;
    const ssize_t n = ::read(g_pipe[0], &event, 1);
    if (n == 1) {
      Dispatch(event);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Caller holds the registry mutex.
bool Install() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  // A burst of signals must never block the handler.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(DispatchLoop).detach();
  } catch (...) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace

bool SetConsoleCtrlHandler(ConsoleCtrlHandlerRoutine handler, bool add) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!add) {
    auto it = std::find(registry.handlers.rbegin(), registry.handlers.rend(), handler);
    if (it == registry.handlers.rend()) return false;
    // A reverse iterator's base is one element further on, hence the next: removing A from [A, B,
    // A] erases index 2 and leaves [A, B].
    registry.handlers.erase(std::next(it).base());
    return true;
  }
  if (!registry.installed) {
    if (!Install()) return false;
    registry.installed = true;
  }
  registry.handlers.push_back(handler);
  return true;
}

}  // namespace Platform
