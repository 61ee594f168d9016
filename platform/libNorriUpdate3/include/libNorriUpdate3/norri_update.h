#pragma once
// The update library's stand-in. It asks an update service whether a newer version of a product
// (or of one of its resources, by tag) exists, downloads the offered package on a thread of its
// own into a private cache, reports progress, and installs: Setup verifies the package's SHA-256
// and its Ed25519 signature (over the SHA-256 digest) against the configured public key, and only
// then starts the package, an installer executable, detached from this process. Nothing
// downloaded is run without that check; without a public key nothing is run at all.
//
// Wire format (ours): GET <service>/query?appKey=&name=&version=&tag=&noPeldoLimit=&extra=
// answers {"update": bool, "newVersion", "isDelta", "desc", "url", "sha256" (hex),
// "signature" (hex)}; the package is fetched from "url" (http or https). The installer is run as
// `<package> --install-path <installPath> --version <newVersion>` with the tag, flag and extra in
// the environment (NORRI_UPDATE_TAG, NORRI_UPDATE_FLAG, NORRI_UPDATE_EXTRA).
//
// All operations may be called from any thread; one object serialises its own work.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace NorriUpdate3 {

struct QueryReq {
  std::string appKey;
  std::string name;
  std::string version;
  std::string resourceTag;
  bool noPeldoLimit = false;
  std::string extra;
};
using ProgressReq = QueryReq;
struct DownloadReq : QueryReq {
  bool excludeFreeze = false;
};
struct SetupReq : DownloadReq {
  bool flag = false;
  std::string installPath;
  std::string setupExtra;
};

struct QueryRes {
  std::string currentVersion;
  std::string newVersion;
  bool isDelta = false;
  int size = 0;         // package size in bytes when the service says, else 0
  int forced = 0;       // not used by this service
  std::string desc;
  std::string url;      // where the package comes from
  std::string sha256;   // its digest, hex
  int status = 0;
  std::string mac;      // the service's trace id for the answer
  std::string signature;
};
struct DownloadRes : QueryRes {
  std::string path;  // the cache file the package goes to
};
struct SetupRes : QueryRes {
  std::string installer;
  std::string log;
};
struct ProgressRes {
  int stage = 0;   // 1 download, 2 setup
  int status = 0;  // 1 success, 2 failure, else running
  int percent = 0;
  double speed = 0;
  std::string file;
  std::string text;
};
struct ErrorRes {
  int code = 0;
  std::string message;
  std::string mac;
};

// Error codes in ErrorRes.
constexpr int kNoUpdate = 1;
constexpr int kServiceError = 2;
constexpr int kBadAnswer = 3;
constexpr int kNotQueried = 4;
constexpr int kBusy = 5;
constexpr int kNotDownloaded = 6;
constexpr int kVerifyFailed = 7;
constexpr int kStartFailed = 8;
constexpr int kNotConfigured = 9;

}  // namespace NorriUpdate3

using LibNorriUpdate3LogCallback = void (*)(const char* file, int line, const char* function,
                                            int level, const char* text);

// The library's own lines; null drops them.
void SetLibNorriUpdate3LogCallback(LibNorriUpdate3LogCallback callback);
// The update service's base URL (http:// or https://) and the Ed25519 public key (64 hex digits)
// packages must be signed with; an empty key refuses every Setup.
void SetLibNorriUpdate3Service(const std::string& serviceUrl, const std::string& publicKeyHex);

class LibNorriUpdate3 {
 public:
  LibNorriUpdate3();
  LibNorriUpdate3(const LibNorriUpdate3&) = delete;
  LibNorriUpdate3& operator=(const LibNorriUpdate3&) = delete;
  // Waits for downloads in progress (each bounded in time).
  ~LibNorriUpdate3();

  // True when an update is offered; the offer is kept for DownLoad and Setup.
  bool Query(const NorriUpdate3::QueryReq& request, NorriUpdate3::QueryRes& result,
             NorriUpdate3::ErrorRes& error);
  // True when the download of the offered update has begun (queries first when needed).
  bool DownLoad(const NorriUpdate3::DownloadReq& request, NorriUpdate3::DownloadRes& result,
                NorriUpdate3::ErrorRes& error);
  // The stage and status of the work started for the request; false when there is none.
  bool Progress(const NorriUpdate3::ProgressReq& request, NorriUpdate3::ProgressRes& result,
                NorriUpdate3::ErrorRes& error);
  // Verifies the downloaded package and starts it; true once it is started.
  bool Setup(const NorriUpdate3::SetupReq& request, NorriUpdate3::SetupRes& result,
             NorriUpdate3::ErrorRes& error);

  // This stand-in keeps no per-product store: empty texts, and callers use their own settings.
  static std::string GetAppKey(const std::string& registryPath);
  static std::string GetAppVersion(const std::string& registryPath);
  static std::string GetInstallPath(const std::string& registryPath);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
