#pragma once
// The program's runtime for a benchmark or tool: an application set up (Init and Start) in a
// throw-away data folder and platform store, as the tests use, so nothing of the machine's is
// read or written; torn down with its bus emptied and the folder removed. One per process.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "application/application/application.h"
#include "application/component/accessors.h"
#include "application/component/message_bus.h"

class PrivateApplication {
 public:
  PrivateApplication() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    folder_ = mkdtemp(pattern);
    for (const char* name : {"HOME", "APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME"})
      setenv(name, (folder_ + "/data").c_str(), 1);
    setenv("VORLAN_PLATFORM_ROOT", (folder_ + "/platform").c_str(), 1);
    application_ = std::make_unique<Vorlan::Application>();
    application_->Init();
    application_->Start();
  }

  ~PrivateApplication() {
    Vorlan::GetMessageBus()->UnsubscribeAll();
    application_->Stop();
    application_->Uninit();
    application_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  PrivateApplication(const PrivateApplication&) = delete;
  PrivateApplication& operator=(const PrivateApplication&) = delete;

 private:
  std::string folder_;
  std::unique_ptr<Vorlan::Application> application_;
};
