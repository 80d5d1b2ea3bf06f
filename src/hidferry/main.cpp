// hidferry: supervisor of one relay child per supported USB HID device, or, with the
// single argument "child", one such child.
#include "hidferry/entry.hpp"

int main(int argc, char** argv) { return ferry::hidferry::Main(argc, argv); }
