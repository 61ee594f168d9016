#include "corvane.h"
#include "platform/os/process_policy.h"

int main(int argc, char** argv) {
  // Before the application object, whose set-up starts the first threads.
  Platform::SetProcessPolicy();
  Corvane corvane;
  return corvane.Run(argc, argv);
}
