// A TCP port for tests that start a server program of their own.
#pragma once

// A port on 127.0.0.1 that no program listens on at this moment, chosen by the system;
// -1 when none could be had.
int freePort();
