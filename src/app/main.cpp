// Entry point of Tallowmere Desktop.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "[app] the native shell is not wired yet\n");
  return 0;
}
