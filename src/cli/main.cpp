#include <iostream>

int main() {
    std::cerr << "Error: not built yet\n";
    return 1;
}
