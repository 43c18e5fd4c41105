// Kalvo PC. The program takes no arguments: whatever it is given is ignored.
#include "app/run.hpp"

int main() { kalvo::run(); }
