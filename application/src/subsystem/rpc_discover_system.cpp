/*
 * Watches the registry for the port and protocol that named RPC peers publish, and tells callers
 * about them. Every watched name has one context with the last publication seen and the callbacks
 * waiting for it. A timer and each Discover call run the same poll, which reads the registry,
 * compares the result with the context and notifies entries that have not heard of the current
 * state. Creating an AutoDiscover also writes the own process into the registry. The subsystem
 * owns one such object from Initialize to Uninitialize and forwards requests to it.
 */
#include "application/subsystem/rpc_discover_system.h"

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <vector>

#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "foundation/system/process.h"
#include "foundation/system/win_registry.h"
#include "foundation/thread/relative_timer.h"

namespace Vorlan {
namespace Rpc {

namespace {

constexpr char kRegistrationKey[] = "Software\\Vorlan\\Rpc\\";
constexpr char kExeExtension[] = ".exe";
constexpr uint32_t kMaxPort = 0xFFFF;

// Shared by every discovery object of the process; the first id handed out is 2.
std::atomic<uint32_t> g_lastId{1};

// Writes the executable's name and path as a value directly under the registration key;
// publications live in subkeys of it. The user hive comes first because the first exception ends
// the loop, so a refused machine hive cannot cost the user entry.
void RegisterProcess() {
  try {
    Process self;
    const std::string name = self.GetName();
    const std::string path = self.GetPath();
    for (const char* root : {"HKEY_CURRENT_USER\\", "HKEY_LOCAL_MACHINE\\"}) {
      WinRegistry key(std::string(root) + kRegistrationKey, false, false, true);
      key.SetString(name, path);
    }
  } catch (const FrameworkException&) {
    // Registration is best effort: a process without write access to the machine's hive keeps
    // its user entry and runs on.
  }
}

struct Publication {
  uint32_t pid = 0;
  uint32_t port = 0;
  Protocol protocol = kProtocolUnknown;
};

// Accepts a publication only if its key exists, its port fits, and its pid belongs to a running
// process. *out is written on success alone, so a failed read of one hive leaves nothing behind
// for the next attempt.
bool ReadPublication(const std::string& keyPath, bool currentUser, Publication* out) {
  try {
    WinRegistry key(keyPath, true, currentUser, true);
    if (!key.Exists()) return false;
    Publication publication;
    publication.pid = key.GetInt("pid");
    // A negative number wraps to a large unsigned one, -1 to 4294967295, so the range check
    // refuses it as well.
    publication.port = key.GetInt("port");
    // Ports have 16 bits: a larger number is a broken publication, not a port to truncate.
    if (publication.port > kMaxPort) return false;
    std::string exe;
    const bool hasExe = key.HasValue("exe");
    if (hasExe) {
      exe = key.GetString("exe");
      // The published name may omit the extension: "server" is compared as "server.exe", while
      // "server.exe" stays as it is.
      if (!EndsWith(exe, kExeExtension)) exe += kExeExtension;
    }
    // A publication without a protocol is still valid and is reported with kProtocolUnknown.
    if (key.HasValue("protocol")) publication.protocol = ProtocolFromText(key.GetString("protocol"));
    auto process = Process::Find(publication.pid);
    if (!process) return false;
    // A pid can be reused after the publisher has ended. The name check keeps an unrelated process
    // with that pid from passing as the peer.
    if (hasExe && exe != process->GetName()) return false;
    *out = publication;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Tries the rows in order and returns the first match. Unmatched text gives kProtocolUnknown
// instead of an error, so a peer with an unlisted protocol is still found.
Protocol ProtocolFromText(const std::string& text) {
  static const struct {
    const char* text;
    Protocol protocol;
  } kTable[] = {{"HTTP", kProtocolHttp},
                {"HTTPS", kProtocolHttps},
                {"VORLAN_RPC", kProtocolVorlanRpc},
                {"CUSTOM", kProtocolCustom}};
  for (const auto& entry : kTable) {
    if (ICompareAt(text, 0, text.size(), entry.text) == 0) return entry.protocol;
  }
  return kProtocolUnknown;
}

class AutoDiscoverImpl {
 public:
  AutoDiscoverImpl() {
    timer_.SetName("VRPC-AutoDiscoverImpl");
    RegisterProcess();
  }
  // The timer task uses this object, and timer_, declared first, is destroyed after the mutexes
  // and contexts. The schedule therefore has to end before member destruction begins.
  ~AutoDiscoverImpl() { Stop(); }

  // Returns the id for CancelDiscover, or 0 if the callback is empty and nothing was registered.
  uint32_t Discover(const std::string& name, const DiscoverCallback& callback,
                    uint32_t periodSeconds) {
    if (!callback) return 0;
    {
      std::lock_guard<std::mutex> lock(timerMutex_);
      if (!started_) {
        started_ = true;
        // Only the call that starts the timer sets the period; later calls share that schedule and
        // their periodSeconds has no effect until Stop.
        timer_.Schedule("", [this] { Poll(); }, std::chrono::seconds(periodSeconds), false, false);
      }
    }
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(contextsMutex_);
      // contextsMutex_ belongs to one object while the counter serves all of them, hence the
      // atomic increment.
      id = ++g_lastId;
      Entry entry{std::make_shared<DiscoverCallback>(callback), false, id};
      // Requests for the same name share a context, so a poll reads the registry once per name,
      // however many callbacks wait.
      auto context = FindContext(name);
      if (!context) {
        context = std::make_shared<DiscoverContext>();
        context->name = name;
        contexts_.push_back(context);
      }
      context->entries.push_back(entry);
    }
    // Polls at once in the caller's thread instead of waiting for the timer. For a peer already
    // published, the callback can thus run before the caller has received the id.
    Poll();
    return id;
  }

  void CancelDiscover(uint32_t id) {
    // Waits for a running poll with its callbacks, so the cancelled callback is not called again
    // after this returns. A callback must not cancel on its own object, since its thread already
    // holds this mutex.
    std::lock_guard<std::mutex> poll(pollMutex_);
    std::lock_guard<std::mutex> lock(contextsMutex_);
    for (auto& context : contexts_) {
      for (auto it = context->entries.begin(); it != context->entries.end(); ++it) {
        if (it->id == id) {
          // Ids are unique, so the search ends here. An emptied context stays in the list and
          // keeps its last pid and port.
          context->entries.erase(it);
          return;
        }
      }
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(timerMutex_);
      if (started_) {
        // Cleared so that the next Discover schedules the timer again, with its own period.
        started_ = false;
        timer_.Stop();
      }
    }
    std::lock_guard<std::mutex> lock(contextsMutex_);
    contexts_.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<DiscoverCallback> callback;
    bool notified;
    uint32_t id;
  };
  // The last publication seen for a name. Pid and port start at 0, so the first valid publication
  // normally counts as a change.
  struct DiscoverContext {
    std::string name;
    uint32_t pid = 0;
    uint32_t port = 0;
    Protocol protocol = kProtocolUnknown;
    std::list<Entry> entries;
  };

  // Caller holds contextsMutex_.
  std::shared_ptr<DiscoverContext> FindContext(const std::string& name) {
    for (auto& context : contexts_) {
      if (context->name == name) return context;
    }
    return nullptr;
  }

  // The machine's publication first, then the session user's.
  static bool Check(DiscoverContext& context, bool* changed) {
    Publication publication;
    const std::string key = std::string(kRegistrationKey) + context.name;
    // The user's hive is read only if the machine's entry is missing or rejected, for example
    // because its process has ended.
    if (!ReadPublication("HKEY_LOCAL_MACHINE\\" + key, false, &publication) &&
        !ReadPublication("HKEY_CURRENT_USER\\" + key, true, &publication))
      return false;
    *changed = publication.pid != context.pid || publication.port != context.port;
    // A peer restarted on the same port still counts as changed, because its pid differs.
    if (*changed) {
      context.pid = publication.pid;
      context.port = publication.port;
      context.protocol = publication.protocol;
    }
    return true;
  }

  void Poll() {
    std::lock_guard<std::mutex> poll(pollMutex_);
    std::vector<std::function<void()>> notifications;
    {
      std::lock_guard<std::mutex> lock(contextsMutex_);
      for (auto& context : contexts_) {
        bool changed = false;
        // A vanished peer is not reported, and its old pid and port remain. If the same pid and
        // port show up again, entries already notified stay silent.
        if (!Check(*context, &changed)) continue;
        for (auto& entry : context->entries) {
          // A change reaches every entry of the name. Without one, only entries added since the
          // last notification are called, so a second caller for a known peer gets its state once.
          if (!changed && entry.notified) continue;
          entry.notified = true;
          auto callback = entry.callback;
          const std::string name = context->name;
          const auto port = static_cast<unsigned short>(context->port);
          const Protocol protocol = context->protocol;
          // The lambda holds copies and a share of the callback, so it stays valid if Stop clears
          // the contexts before it runs.
          notifications.push_back([callback, name, port, protocol] {
            (*callback)(name, port, protocol);
          });
        }
      }
    }
    // contextsMutex_ is free by now, so slow callbacks do not block access to the list; pollMutex_
    // is still held and keeps rounds from overlapping.
    for (auto& notify : notifications) notify();
  }

  RelativeTimer timer_;
  std::list<std::shared_ptr<DiscoverContext>> contexts_;  // guarded by contextsMutex_
  std::mutex contextsMutex_;
  bool started_ = false;  // guarded by timerMutex_
  std::mutex timerMutex_;
  std::mutex pollMutex_;  // one poll at a time; taken before contextsMutex_
};

AutoDiscover::AutoDiscover() : impl_(new AutoDiscoverImpl()) {}
AutoDiscover::~AutoDiscover() = default;

uint32_t AutoDiscover::Discover(const std::string& name, const DiscoverCallback& callback,
                                uint32_t periodSeconds) {
  return impl_->Discover(name, callback, periodSeconds);
}

void AutoDiscover::CancelDiscover(uint32_t id) { impl_->CancelDiscover(id); }

void AutoDiscover::Stop() { impl_->Stop(); }

}  // namespace Rpc

RpcDiscoverSystem::RpcDiscoverSystem() = default;
RpcDiscoverSystem::~RpcDiscoverSystem() = default;

const char* RpcDiscoverSystem::GetName() const { return "RpcDiscoverSystem"; }

bool RpcDiscoverSystem::Initialize(Configuration&) {
  // The old object is destroyed before the new one is built; plain assignment would have both
  // alive for a moment.
  discover_.reset();
  discover_ = std::make_unique<Rpc::AutoDiscover>();
  return true;
}

void RpcDiscoverSystem::Uninitialize() { discover_.reset(); }

void RpcDiscoverSystem::Stop() {
  if (discover_) discover_->Stop();
}

uint32_t RpcDiscoverSystem::Discover(const std::string& name,
                                     const Rpc::ShortDiscoverCallback& callback) {
  // The wrapper is never empty, even around an empty callback. Such a request gets an id, and the
  // inner check turns its notifications into no-ops.
  return Discover(name, Rpc::DiscoverCallback(
                            [callback](const std::string& peer, unsigned short port, Rpc::Protocol) {
                              if (callback) callback(peer, port);
                            }));
}

uint32_t RpcDiscoverSystem::Discover(const std::string& name,
                                     const Rpc::DiscoverCallback& callback) {
  // Outside Initialize..Uninitialize there is nobody to poll: no request is taken.
  return discover_ ? discover_->Discover(name, callback, kPollPeriodSeconds) : 0;
}

void RpcDiscoverSystem::CancelDiscover(uint32_t id) {
  if (discover_) discover_->CancelDiscover(id);
}

}  // namespace Vorlan
