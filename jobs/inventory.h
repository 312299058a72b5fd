// What the inventory operations (management commands, disk list, container
// listing) share: the password environment of their one script call and
// the printing of the script's answer.
#pragma once

#include <string>
#include <vector>

#include <libxml/tree.h>

// Puts the decoded --password into VMPASSWD and, when WITH_GUEST is set and
// --GOSpassword was given, the decoded guest password into VMGOSPASSWD.
// A value already in the environment stays: the caller's own wins. 0, or -1
// after logging "setenv failed.".
int set_script_passwords(bool with_guest);

// The management script's path in the install directory.
std::string inventory_script_path(void);

// Whether an operation that answers on standard output can be heard: that
// descriptor was open when keldrake started. Logs why not.
bool answer_reaches_caller(void);

// Runs the script at PATH with ARGV (ended by a null item), logs a failed
// call and the script's standard error, and prints its answer through
// output_response (the XML declaration alone when it cannot be parsed).
// 0, or -1 when the call failed or the answer did not reach the caller.
int run_query_and_print(const std::string &path, const std::vector<const char *> &argv);

// Prints DOC's root element on standard output as a new UTF-8 document (the
// XML declaration alone when DOC is null or has no root), written out as it
// is serialised. Whatever lay outside the root element is dropped. The root
// is moved out of DOC rather than copied, so DOC keeps only what lay outside
// it; DOC is still the caller's to free. 0 when the whole text reached
// standard output, -1 (logged) when a write or the flush failed: part of the
// answer may have gone out by then.
int output_response(xmlDoc *doc);
