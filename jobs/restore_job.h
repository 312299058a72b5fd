// Readers of the configuration run: the VM configuration on standard input
// and the error or warning text of the script's create answer.
#pragma once

#include <optional>
#include <string>

// Reads standard input to its end into *xml, cut at its first NUL. 0 when
// at least one byte was read; -1 (logged) when none was, on a read error,
// or when the input is larger than kdk_max_config_size.
int kdk_read_xml_stdin(std::string *xml);

// The script's error text (want_error non-zero: keldrake_error/error_message)
// or warning text (0: keldrake_warning/warning_message) from OUT. 1 found
// and stored in *text; 0 the answer holds no such element; -1 the answer
// cannot be parsed or the element holds no readable text.
int parse_ov_create_response(const std::optional<std::string> &out, std::string *text,
                             int want_error);
