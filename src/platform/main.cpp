// Entry point of Tallowmere Desktop.
#include "platform/startup.h"

int main(int argc, char** argv) {
  return tallow::platform::run(argc, argv);
}
