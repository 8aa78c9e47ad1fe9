// Bodies of requests and responses as logs and the network log show them: read by what they hold, not by the type
// they were sent with, their secrets masked by the rule of core/redact.h.
#pragma once

#include <string>
#include <string_view>

// A request or response body as the logs and the network log show it, whatever type it was sent with (none,
// text/plain, text/json): a form with its secret-named fields masked, a JSON document with its secrets masked as
// Dictionary_Redact masks them, XML with the text of secret-named elements and the values of secret-named attributes
// masked, other text as Redact_Text gives it; a body none of these can read (JSON that does not parse by itself,
// binary data) is replaced whole by a line that gives its size.
std::string Redact_Body(std::string_view contentType, std::string_view body);
