#pragma once

namespace ferry::hidferry {

// The whole program: common start-up, then the supervisor or the child role.
int Main(int argc, char** argv);

}  // namespace ferry::hidferry
