// System queries in the management query language. There is no such query service on this system: a query answers
// false and adds nothing, so callers see an empty result.
#pragma once

struct Dictionary;

// Runs the query on the server (empty: this machine) and appends one Dictionary of properties per result object to
// the List; true on success.
bool Wmi_Query(const char *server, const char *query, Dictionary *results);
