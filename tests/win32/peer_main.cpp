// The peer as a program of its own, for the Linux layer's tests (tests/posix).
#include "table.h"

int main() { return Nerix::Test::RunPeer(); }
