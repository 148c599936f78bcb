// The process entry. The platform takes the arguments from the operating system itself.
#include "main/main.hpp"

int main() {
  tovek::main::main();
  return 0;
}
