// The server certificate check inside a TLS handshake: libcurl hands the request its TLS library context
// (CURLOPT_SSL_CTX_FUNCTION) and the hook replaces that library's chain verification with the system's own.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// The check: the server's certificates as DER, leaf first; true accepts the connection.
typedef bool (*SslHookCheck)(void *user, const std::vector<std::string_view> &certificates);

// Installs the check on the context for every handshake made with it; true.
bool SslHook_InstallVerify(void *sslContext, SslHookCheck check, void *user);
