#pragma once
// The deployment's values for the services the program reports to: per run mode, the
// event-report instance, the APM data id and the APM report endpoint. They belong to the
// deployment, not to the code, so this is the one place that names them; a deployment edits
// this file and rebuilds. They are compiled in rather than read from an installed file so that
// no missing or edited file on a user's machine can change where, or under which id, the
// program reports.
//
// Forms the services expect: instance ids are 32 lower-case hexadecimal digits, one per run
// mode; data ids are "cloud_" and 16 lower-case letters, dev and test sharing one; endpoints
// have the path "/sabrel/api/report/raw", dev and test on the test host (dev over plain HTTP),
// release on the production host.
namespace Deployment {

struct RunModeSettings {
  const char* runMode;  // "dev", "test", or "" for release
  const char* tuvikId;
  const char* tuvikVersion;
  const char* sabrelUrl;
  const char* sabrelDataId;
};

// In the order the run-mode configurations are registered.
inline constexpr RunModeSettings kRunModes[] = {
    {"dev", "3b3ab1f98f15be2bab8859c6d2421c5f", "1.0.0.0",
     "http://apm-test.corvane.example/sabrel/api/report/raw", "cloud_kzcokakxdglevhzu"},
    {"test", "4311de8f4186e51862497de7991663f1", "1.0.0.0",
     "https://apm-test.corvane.example/sabrel/api/report/raw", "cloud_kzcokakxdglevhzu"},
    {"", "d032bbaa7373dfc6297bda19c403976e", "1.0.0.0",
     "https://apm.corvane.example/sabrel/api/report/raw", "cloud_dtoayensiiupvsjp"},
};

}  // namespace Deployment
