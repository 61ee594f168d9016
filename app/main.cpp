#include "corvane.h"

int main(int argc, char** argv) {
  Corvane corvane;
  return corvane.Run(argc, argv);
}
