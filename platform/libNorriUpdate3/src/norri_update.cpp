/*
 * Asks an update service over HTTP for a newer package, downloads it on a worker thread into a
 * private cache folder, checks its SHA-256 digest and Ed25519 signature, and starts it as a
 * detached installer. One Job per pair of name and tag carries the offer from Query to DownLoad,
 * and the file and state from there to Progress and Setup. DownLoad makes the query when no offer
 * is stored, while Setup needs a finished download. Process-wide settings sit under
 * g_settingsMutex and jobs under Impl::mutex_, which is taken first when both are held.
 */
#include "libNorriUpdate3/norri_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

extern char** environ;

using namespace NorriUpdate3;

namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kQueryTimeoutMs = 15000;
constexpr curl_off_t kMaxPackageBytes = curl_off_t(1) << 30;
constexpr size_t kMaxAnswerBytes = 1 << 20;

std::mutex g_settingsMutex;
LibNorriUpdate3LogCallback g_log = nullptr;  // guarded by g_settingsMutex
std::string g_serviceUrl;                     // guarded by g_settingsMutex
std::string g_publicKey;                      // raw bytes; guarded by g_settingsMutex

// The callback is copied under the lock and called after it, so it may change the settings itself.
// DownLoad and Setup log while holding Impl::mutex_, which is not recursive, so a callback must
// not call into the same updater object.
void Log(int level, const std::string& text) {
  LibNorriUpdate3LogCallback log;
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    log = g_log;
  }
  if (log) log(__FILE__, __LINE__, "LibNorriUpdate3", level, text.c_str());
}

// curl_global_init has to run before the first handle is made. Download needs no call of its own,
// because a job has an offer only after a query has been here.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttpUrl(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The decoder skips characters that are not hex digits instead of failing, so callers test with
// IsHex first. Each Crypto++ filter owns and deletes the one attached to it.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  return bytes;
}

bool IsHex(const std::string& text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A file or folder name from a text the service or the settings gave: letters, digits, '.',
// '-' and '_' only, and never "." or "..".
std::string Safe(const std::string& text) {
  std::string safe;
  for (char c : text) {
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    safe += kept ? c : '_';
  }
  // Dots are kept above, so "." and ".." would come through unchanged and are replaced here, like
  // an empty text. Slashes are already gone: "a/b c" has become "a_b_c".
  return safe.empty() || safe == "." || safe == ".." ? "_" : safe;
}

// Makes only the last folder of the path; the parent must exist. An existing entry is accepted
// only as a real directory of the effective user: lstat looks at a symbolic link itself, so a link
// is refused. The chmod then narrows a folder that was open to others.
bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

// The first variable that is set and not empty decides, without falling back to the next if its
// folder cannot be made. An empty result means no usable folder, which DownLoad reports as an
// error.
std::string CacheRoot() {
  std::string base;
  if (const char* root = std::getenv("VORLAN_PLATFORM_ROOT"); root && *root) {
    base = root;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.cache";
    ::mkdir(base.c_str(), 0700);
  } else {
    return std::string();
  }
  const std::string root = base + "/norriupdate";
  return MakePrivateFolder(root) ? root : std::string();
}

// Returning less than was offered makes libcurl end the transfer with a write error. With
// 1,048,000 bytes held, a block of 1,000 would pass the limit of 1,048,576 and is refused whole.
size_t AppendAnswer(char* data, size_t size, size_t count, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->size() + size * count > kMaxAnswerBytes) return 0;
  text->append(data, size * count);
  return size * count;
}

struct Fetch {
  int fd;
  const std::atomic<bool>* stop;
};

// write may take only part of a block or be interrupted by a signal, so it repeats until the block
// is out. Returning 0 makes libcurl fail the transfer.
size_t WritePackage(char* data, size_t size, size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  size_t done = 0;
  while (done < size * count) {
    const ssize_t n = ::write(fetch->fd, data + done, size * count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return done;
}

// A non-zero result makes libcurl abort. The announced total is 0 while the size is unknown, so
// the bytes received so far are tested too.
int OnTransfer(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* fetch = static_cast<Fetch*>(user);
  return fetch->stop->load() || total > kMaxPackageBytes || now > kMaxPackageBytes;
}

// FAILONERROR turns an HTTP status of 400 or above into a failure, so an error page is not taken
// for content. NOSIGNAL keeps libcurl from using signals for timeouts, as downloads run on
// threads.
void CommonOptions(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
}

// Gives the digest twice: 32 bytes in `raw`, which Verify works with, and lower-case hex as the
// result. An empty result means that the file could not be opened.
std::string Sha256Hex(const std::string& path, std::string& raw) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  CryptoPP::SHA256 hash;
  char block[65536];
  while (in) {
    in.read(block, sizeof(block));
    if (in.gcount() > 0)
      hash.Update(reinterpret_cast<const CryptoPP::byte*>(block), static_cast<size_t>(in.gcount()));
  }
  raw.resize(CryptoPP::SHA256::DIGESTSIZE);
  hash.Final(reinterpret_cast<CryptoPP::byte*>(raw.data()));
  std::string hex;
  CryptoPP::StringSource(raw, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
  return hex;
}

// Starts `argv` in a session of its own, not a child of this process (the middle process ends at
// once). Returns 0 once the program runs, else the errno of the failed start.
int StartDetached(std::vector<std::string> args, std::vector<std::string> env) {
  // The pointer arrays are built before the fork, because the child of a threaded process may make
  // only async-signal-safe calls until execve, and allocating memory is not one.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe[2];
  // Close-on-exec makes the pipe report success: a working execve closes the write end and the
  // parent reads end of file, while a failure sends its errno through.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return errno;
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(pipe[0]);
    ::close(pipe[1]);
    return error;
  }
  if (middle == 0) {
    ::close(pipe[0]);
    ::setsid();
    // After the second fork the installer is not the session leader, so it cannot acquire a
    // controlling terminal, and it is not this process's child to reap.
    const pid_t installer = ::fork();
    if (installer == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      const int error = errno;
      ssize_t ignored = ::write(pipe[1], &error, sizeof(error));
      (void)ignored;
      ::_exit(127);
    }
    if (installer < 0) {
      const int error = errno;
      ssize_t ignored = ::write(pipe[1], &error, sizeof(error));
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  // Waits until the installer has executed or failed. The parent's write end must be closed by
  // now, or end of file would never arrive. A missing program yields ENOENT here.
  const ssize_t got = ::read(pipe[0], &error, sizeof(error));
  ::close(pipe[0]);
  return got == sizeof(error) ? error : 0;
}

}  // namespace

void SetLibNorriUpdate3LogCallback(LibNorriUpdate3LogCallback callback) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_log = callback;
}

// QueryLocked appends "/query", so trailing slashes are removed to leave exactly one between the
// parts. A key that is not 64 hex digits is stored as empty: queries and downloads still work
// then, but Verify refuses every package.
void SetLibNorriUpdate3Service(const std::string& serviceUrl, const std::string& publicKeyHex) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_serviceUrl = serviceUrl;
  while (!g_serviceUrl.empty() && g_serviceUrl.back() == '/') g_serviceUrl.pop_back();
  g_publicKey = IsHex(publicKeyHex, 64) ? FromHex(publicKeyHex) : std::string();
}

class LibNorriUpdate3::Impl {
 public:
  // Setting the flag first makes OnTransfer abort running transfers, so the joins need not wait
  // for whole packages. The threads must end before the members they use are destroyed.
  ~Impl() {
    stop_ = true;
    // A worker takes the lock at its end: join without holding it.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& entry : jobs_) workers.push_back(std::move(entry.second.worker));
    }
    for (auto& worker : workers)
      if (worker.joinable()) worker.join();
  }

  bool Query(const QueryReq& request, QueryRes& result, ErrorRes& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueryLocked(request, result, error);
  }

  bool DownLoad(const DownloadReq& request, DownloadRes& result, ErrorRes& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes an empty job on first use. QueryLocked finds the same job by the same key and stores
    // the offer in it, so the local `offer` below is not read.
    Job& job = jobs_[Key(request)];
    // Only a running download is refused; after a finished or failed one, another call fetches the
    // package again.
    if (job.stage == 1 && job.status == 0) return Fail(error, kBusy, "download in progress");
    if (!job.hasOffer) {
      QueryRes offer;
      if (!QueryLocked(request, offer, error)) return false;
    }
    if (!IsHttpUrl(job.offer.url)) return Fail(error, kBadAnswer, "package address refused");
    const std::string root = CacheRoot();
    const std::string folder = root + "/" + Safe(request.name) + "-" + Safe(request.resourceTag);
    if (root.empty() || !MakePrivateFolder(folder))
      return Fail(error, kServiceError, "no private cache folder");
    // Keeps what follows the last slash, then cuts a query or fragment: "pkg/app.run?k=1" gives
    // "app.run?k=1" and then "app.run". With version 2.1 the cached file is "2.1-app.run".
    std::string file = job.offer.url.substr(job.offer.url.find_last_of('/') + 1);
    file = file.substr(0, file.find_first_of("?#"));
    const std::string path = folder + "/" + Safe(job.offer.newVersion) + "-" + Safe(file);
    // Status 1 or 2 is set as the worker's last step under this lock, so it is ending.
    if (job.worker.joinable()) {
      std::thread ending = std::move(job.worker);
      mutex_.unlock();
      ending.join();
      mutex_.lock();
    }
    job.stage = 1;
    job.status = 0;
    job.file = path;
    job.text.clear();
    static_cast<QueryRes&>(result) = job.offer;
    result.path = path;
    // The worker gets its own copies of url and path, so a later query may replace job.offer
    // during the transfer. It can store its status only after this call has released mutex_.
    job.worker = std::thread([this, &job, url = job.offer.url, path] { Download(job, url, path); });
    Log(1, "download " + url_for_log(job.offer.url) + " to " + path);
    return true;
  }

  bool Progress(const ProgressReq& request, ProgressRes& result, ErrorRes& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = jobs_.find(Key(request));
    if (found == jobs_.end() || found->second.stage == 0)
      return Fail(error, kNotDownloaded, "nothing started");
    const Job& job = found->second;
    result.stage = job.stage;
    result.status = job.status;
    result.percent = job.status == 1 ? 100 : 0;
    result.file = job.file;
    result.text = job.text;
    return true;
  }

  bool Setup(const SetupReq& request, SetupRes& result, ErrorRes& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = jobs_.find(Key(request));
    // Stage 2 is accepted too, so a refused or failed setup can be repeated without another
    // download; each attempt verifies the package again.
    if (found == jobs_.end() || !(found->second.stage == 2 ||
                                  (found->second.stage == 1 && found->second.status == 1)))
      return Fail(error, kNotDownloaded, "no finished download");
    Job& job = found->second;
    static_cast<QueryRes&>(result) = job.offer;
    job.stage = 2;
    std::string reason;
    if (!Verify(job, reason)) {
      job.status = 2;
      job.text = reason;
      Log(3, "package refused: " + reason + ": " + job.file);
      return Fail(error, kVerifyFailed, reason);
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.push_back("NORRI_UPDATE_TAG=" + request.resourceTag);
    env.push_back(std::string("NORRI_UPDATE_FLAG=") + (request.flag ? "1" : "0"));
    env.push_back("NORRI_UPDATE_EXTRA=" + request.setupExtra);
    const int started = StartDetached(
        {job.file, "--install-path", request.installPath, "--version", job.offer.newVersion}, env);
    if (started != 0) {
      job.status = 2;
      job.text = std::string("installer did not start: ") + std::strerror(started);
      return Fail(error, kStartFailed, job.text);
    }
    // Success here means that the installer was executed; its own outcome is not awaited.
    job.status = 1;
    job.text = "installer started";
    result.installer = job.file;
    Log(1, "installer started: " + job.file);
    return true;
  }

 private:
  struct Job {
    bool hasOffer = false;
    QueryRes offer;
    // Stage 0 is nothing started, 1 download, 2 setup. Within a started stage, status 0 is
    // running, 1 succeeded and 2 failed.
    int stage = 0;
    int status = 0;
    std::string file;
    std::string text;
    std::thread worker;
  };

  // The line break separates pairs that would otherwise join to one text, such as "ab" with "c"
  // and "a" with "bc". The version is left out, so querying for another version replaces the
  // stored offer.
  static std::string Key(const QueryReq& request) { return request.name + '\n' + request.resourceTag; }
  static bool Fail(ErrorRes& error, int code, const std::string& message) {
    error.code = code;
    error.message = message;
    return false;
  }
  // Query strings may carry the app key: only scheme, host and path go to the log.
  static std::string url_for_log(const std::string& url) { return url.substr(0, url.find('?')); }

  // The caller holds mutex_, also during the HTTP exchange. The job and `result` change only when
  // an update is offered, so an earlier offer survives a failed query or a "no update" answer.
  bool QueryLocked(const QueryReq& request, QueryRes& result, ErrorRes& error) {
    GlobalInit();
    std::string service;
    {
      std::lock_guard<std::mutex> lock(g_settingsMutex);
      service = g_serviceUrl;
    }
    if (!IsHttpUrl(service)) return Fail(error, kNotConfigured, "no update service");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Fail(error, kServiceError, "no HTTP handle");
    auto escape = [&](const std::string& text) {
      // Escaping keeps '&' or '=' inside a value from starting a new parameter. The returned text
      // belongs to libcurl and must go back through curl_free.
      char* escaped = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
      std::string out = escaped ? escaped : "";
      curl_free(escaped);
      return out;
    };
    const std::string url = service + "/query?appKey=" + escape(request.appKey) +
                            "&name=" + escape(request.name) + "&version=" + escape(request.version) +
                            "&tag=" + escape(request.resourceTag) +
                            "&noPeldoLimit=" + (request.noPeldoLimit ? "1" : "0") +
                            "&extra=" + escape(request.extra);
    std::string answer;
    CommonOptions(curl.get(), url);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kQueryTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendAnswer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) return Fail(error, kServiceError, curl_easy_strerror(code));
    Json::Value root;
    std::istringstream in(answer);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) || !root.isObject())
      return Fail(error, kBadAnswer, "answer is no JSON object");
    QueryRes offer;
    // A member that JsonCpp cannot convert (an object for a text, a text for a flag, a number
    // past int) throws: such an answer is refused like one that is no JSON.
    try {
      // Read before the update flag, so the caller receives it with a "no update" answer as well.
      error.mac = root.get("mac", "").asString();
      if (!root.get("update", false).asBool()) return Fail(error, kNoUpdate, "no update");
      offer.currentVersion = request.version;
      offer.newVersion = root.get("newVersion", "").asString();
      offer.isDelta = root.get("isDelta", false).asBool();
      offer.size = root.get("size", 0).asInt();
      offer.desc = root.get("desc", "").asString();
      offer.url = root.get("url", "").asString();
      offer.sha256 = root.get("sha256", "").asString();
      offer.signature = root.get("signature", "").asString();
    } catch (const Json::Exception&) {
      error.mac.clear();
      return Fail(error, kBadAnswer, "answer has a member of another type");
    }
    offer.mac = error.mac;
    Job& job = jobs_[Key(request)];
    job.offer = offer;
    job.hasOffer = true;
    result = offer;
    return true;
  }

  // On the job's own thread; the job outlives it (joined before it is reused or destroyed).
  void Download(Job& job, const std::string& url, const std::string& path) {
    // Data goes to a side file that is renamed only when complete and flushed, so an aborted
    // transfer leaves no partial package under the final name.
    const std::string part = path + ".part";
    ::unlink(part.c_str());
    // O_EXCL insists on a newly made file, hence the unlink before it. Mode 0600 withholds the
    // execute right, which Verify grants after its checks.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool done = false;
    if (fd >= 0) {
      Fetch fetch{fd, &stop_};
      std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
      if (curl) {
        CommonOptions(curl.get(), url);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &WritePackage);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetch);
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &OnTransfer);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &fetch);
        done = curl_easy_perform(curl.get()) == CURLE_OK;
      }
      done = ::fsync(fd) == 0 && done;
      ::close(fd);
      done = done && ::rename(part.c_str(), path.c_str()) == 0;
      if (!done) ::unlink(part.c_str());
    }
    Log(done ? 1 : 2, std::string("download ") + (done ? "finished: " : "failed: ") + path);
    std::lock_guard<std::mutex> lock(mutex_);
    job.status = done ? 1 : 2;
  }

  bool Verify(const Job& job, std::string& reason) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(g_settingsMutex);
      key = g_publicKey;
    }
    if (key.size() != CryptoPP::ed25519PublicKey::PUBLIC_KEYLENGTH) {
      reason = "no public key configured";
      return false;
    }
    std::string digest;
    const std::string hex = Sha256Hex(job.file, digest);
    if (hex.empty()) {
      reason = "package unreadable";
      return false;
    }
    // The comparison uses raw bytes, so the service may send hex digits in either case.
    if (!IsHex(job.offer.sha256, 64) || FromHex(job.offer.sha256) != digest) {
      reason = "digest mismatch";
      return false;
    }
    // The signed message is the 32 raw digest bytes, not the file or the hex text. A malformed
    // signature becomes an empty string, which the size test refuses before the verifier would
    // read it.
    const std::string signature = IsHex(job.offer.signature, 128) ? FromHex(job.offer.signature) : "";
    CryptoPP::ed25519Verifier verifier(reinterpret_cast<const CryptoPP::byte*>(key.data()));
    if (signature.size() != 64 ||
        !verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(digest.data()), digest.size(),
                                reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                signature.size())) {
      reason = "signature invalid";
      return false;
    }
    if (::chmod(job.file.c_str(), 0700) != 0) {
      reason = "package not executable";
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, Job> jobs_;  // guarded by mutex_; a Job never moves once made
  // Set by the destructor and polled by the workers without mutex_, hence atomic.
  std::atomic<bool> stop_{false};
};

LibNorriUpdate3::LibNorriUpdate3() : impl_(std::make_unique<Impl>()) {}
LibNorriUpdate3::~LibNorriUpdate3() = default;

bool LibNorriUpdate3::Query(const QueryReq& request, QueryRes& result, ErrorRes& error) {
  return impl_->Query(request, result, error);
}
bool LibNorriUpdate3::DownLoad(const DownloadReq& request, DownloadRes& result, ErrorRes& error) {
  return impl_->DownLoad(request, result, error);
}
bool LibNorriUpdate3::Progress(const ProgressReq& request, ProgressRes& result, ErrorRes& error) {
  return impl_->Progress(request, result, error);
}
bool LibNorriUpdate3::Setup(const SetupReq& request, SetupRes& result, ErrorRes& error) {
  return impl_->Setup(request, result, error);
}

std::string LibNorriUpdate3::GetAppKey(const std::string&) { return std::string(); }
std::string LibNorriUpdate3::GetAppVersion(const std::string&) { return std::string(); }
std::string LibNorriUpdate3::GetInstallPath(const std::string&) { return std::string(); }
