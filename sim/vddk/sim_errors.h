// Error values of the stand-in disk library. Only 6, 16000 and 16064 carry
// a meaning the product relies on; the others and all texts are our own.
#pragma once

#include <cstdint>

enum : uint64_t {
  SIM_E_FAIL = 1,                 // anything without a value of its own
  SIM_E_INVALID_ARG = 3,          // a null or malformed argument
  SIM_E_FILE_NOT_FOUND = 4,       // the disk's file is missing
  SIM_E_CLEANUP_NOTHING = 6,      // cleanup had nothing to do (success)
  SIM_E_NOT_INITIALIZED = 7,      // a call before Init/InitEx
  SIM_E_READ_ONLY = 14,           // a write through a read-only handle
  SIM_E_LOGIN = 18,               // server, user name or password wrong
  SIM_E_VM_NOT_FOUND = 4000,      // the vmxSpec names no VM
  SIM_E_SNAPSHOT_NOT_FOUND = 4001,
  SIM_E_DISK_NOT_IN_VM = 4002,    // the path is none of the VM's disks
  SIM_E_OUT_OF_RANGE = 4003,      // sectors past the end of the disk
  SIM_E_IO = 4004,                // the host file could not be read or written
  SIM_E_BUFFER_SMALL = 4005,      // metadata key buffer too short
  SIM_E_NO_TRANSPORT = 4006,      // none of the asked transport modes exists
  SIM_E_NOT_CONFIGURED = 4007,    // no sim root in the configuration
  SIM_E_CONNECTION_LOST = 16000,
  SIM_E_LICENSE = 16064,
};

// The text of an error value (its low 16 bits), a static string.
const char *sim_error_text(uint64_t err);
