// The process-wide minimum TLS version that every web request applies (libcurl's CURL_SSLVERSION values).
#pragma once
#include <cstdint>

constexpr int32_t TLS_VERSION_1_0 = 4;
constexpr int32_t TLS_VERSION_1_1 = 5;
constexpr int32_t TLS_VERSION_1_2 = 6;

// Writes the current minimum (TLS 1.2 until set otherwise); true. A null out is fatal.
bool Tls_GetMinimumVersion(int32_t *out);
// Stores the version clamped to 1.0 .. 1.2; a minimum below 1.2 is honoured with a WARNING line. True.
bool Tls_SetMinimumVersion(int32_t version);
// "1.0", "1.1" and "1.2" as their version values; any other text 0.
int32_t Tls_ParseVersion(const char *text);
