// The process-wide libcurl share (DNS cache, cookies, TLS sessions, connections) and the cache of server
// certificates whose chain was already verified.
#pragma once
#include <curl/curl.h>

struct X509;

struct WebShare;

// The share of requests driven on the main thread; made on first use, cleaned up at process exit.
WebShare *WebShare_Get();
// The share of requests driven on other threads: DNS and TLS sessions only, since libcurl does not support sharing
// cookies and connections between concurrently running threads.
WebShare *WebShare_GetThreaded();
// The libcurl share handle of the object.
CURLSH *WebShare_GetHandle(WebShare *share);
// Whether the certificate's thumbprint was remembered within its lifetime (1800 s, at most 256 entries).
bool WebShare_HasCertificate(X509 *certificate);
// Remembers the certificate as verified; false when it cannot be added.
bool WebShare_AddCertificate(X509 *certificate);
// Forgets every remembered certificate and frees the cache (made again on next use); the web layer's shutdown
// calls it, since the core counts the cache as leaked memory otherwise.
void WebShare_ReleaseCertificates();
