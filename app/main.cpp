// The VORN token server. The run mode follows from the program's own path.
#include <iostream>

int main() {
  std::cout << "The run modes are not built yet." << std::endl;
  return 1;
}
