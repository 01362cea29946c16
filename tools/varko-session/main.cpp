#include "varko/sidecar/run.hpp"

int main(int argc, char** argv) { return varko::sidecar::session_main(argc, argv); }
