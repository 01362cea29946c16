#include "varko/agent/entry.hpp"

int main(int argc, char** argv) { return varko::agent::varkod_main(argc, argv); }
