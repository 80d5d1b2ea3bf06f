#pragma once
// TCP on loopback, as a test meets the programs it runs.

namespace ferry::test {

// A TCP port nobody listens on right now, on any address of the current namespace (the
// kernel picks it; it stays free unless someone else takes it meanwhile).
int FreePort();

// A connection to 127.0.0.1:port with TCP_NODELAY, so that each write goes out at once;
// -1 when refused.
int DialLoopback(int port);

}  // namespace ferry::test
