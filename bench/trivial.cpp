// The floor of a whole run: a C++ program that prints one line, built by bench/compare.sh with
// the toolchain of the vantrel build it is compared with.
#include <cstdio>

int main() {
  std::puts("OK");
}
