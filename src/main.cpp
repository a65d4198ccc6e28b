#include <cstdio>

int main() {
  std::puts("rulewarden: start-up is not wired yet");
  return 0;
}
