// The start-up log of the command line, with password values masked.
#pragma once

#include <string>
#include <vector>

// What stands in the log for a password value.
#define PASSWORD_MASK "<password masked>"

// The text logged for each of argv[0] .. argv[argc-1]. A value that the
// option parser could take for --password or --GOSpassword is replaced by
// PASSWORD_MASK in every spelling it accepts: the next word after the long
// name or any prefix of it and after -p or -n (also inside a cluster such as
// -hp), and the text after "=" or after the letter in one word. A word is
// masked whenever it could be such a value, even if the parser would read it
// otherwise: a masked word too many costs nothing.
std::vector<std::string> masked_arguments(int argc, char *const *argv);

// One debug line "arg: %s" per argument, in order, masked as above.
void log_arguments(int argc, char *const *argv);
