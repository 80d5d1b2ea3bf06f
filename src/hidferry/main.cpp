// hidferry: supervisor of one relay child per supported USB control surface, or, with the
// single argument "child", one such relay.
#include "hidferry/entry.hpp"

int main(int argc, char** argv) { return ferry::hidferry::Main(argc, argv); }
