// The sbx operations: each is one run of the management script with
// "--sbx --operation NAME", of whose answer only the error text and, for
// "createvm", the new VM's UUID are read. go_sbx (jobs/operations.h) routes
// an operation name to one of the three handlers below.
#pragma once

// "createvm": the UUID of the new VM goes to standard output, without a
// line break. 0 on success, -1 otherwise (the script's error text, if any,
// on standard error).
int create_vm(void);

// "verify", "audit", "live", "restore". 0 on success, -1 otherwise (the
// script's error text, if any, on standard error).
int sbx_avl_ops(const char *operation);

// The power, snapshot, screenshot and delete operations. 0 on success, -1
// otherwise (the script's error text, if any, on standard error). A VM
// that the script did not find while deleting it counts as deleted.
int sbx_vm_ops(const char *operation);
