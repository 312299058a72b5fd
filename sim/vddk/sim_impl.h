// The stand-in library's connection and handle records, and its state that
// more than one of its files needs.
#pragma once

#include <string>

#include "sim/vddk/sim_disk.h"
#include "sim/vddk/sim_state.h"
#include "vddk/vixDiskLib.h"

struct VixDiskLibConnectionImpl {
  sim_server server;      // the server this connection logged in to
  sim_vm vm;              // the VM that vmxSpec named
  std::string snap_dir;   // snapshot directory, empty for a live connection
  std::string transport;  // "hotadd" or "nbd"
  bool read_only = false;
};

struct VixDiskLibHandleImpl {
  sim_open_disk disk;     // the open files
  std::string uuid;       // the disk's UUID, for its info record
  std::string transport;  // copied from the connection: a handle outlives it
  std::string root;       // sim root, for the injected faults
};
