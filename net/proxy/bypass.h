// Proxy bypass rules: whether a URL goes around a manually configured proxy, by a list of host wildcards, ".domain"
// entries, "<local>", "<-loopback>", optional ports and CIDR address ranges.
#pragma once

#include <cstdint>

// Whether the URL bypasses the proxy by the list (entries separated by ','; null for none): loopback hosts bypass
// unless "<-loopback>" says otherwise, and the last entry that decides wins. True for a null URL or one without
// host.
bool quillet_should_bypass(const char *url, const char *list);
// Cuts the port off "host:port" or "[v6]:port" in place and returns it (decimal, 0x hexadecimal or 0 octal); the
// default when there is none.
int32_t quillet_host_cut_port(char *host, int32_t default_port);
// Removes the square brackets around a host in place; false for texts of two characters or less or without '['.
bool quillet_host_strip_brackets(char *host);
// Whether the whole text matches the pattern, where '*' matches any run of characters (also none); letters are
// compared without case when asked.
bool quillet_wildcard_match(const char *text, const char *pattern, bool without_case);
// Whether the IPv4 address text lies in the range "address/n" (n from 0 to 32); false for texts that do not parse.
bool quillet_ipv4_in_cidr(const char *address, const char *range);
// Whether the IPv6 address text lies in the range "address/n" (n from 0 to 128); false for texts that do not parse.
bool quillet_ipv6_in_cidr(const char *address, const char *range);
