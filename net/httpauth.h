// What one HTTP request knows about authenticating towards its server (after a 401) or its proxy (after a 407): the
// host and realm that asked and the credentials that answer. Records live in their owner's storage and are found
// again by their instance id, the target of the "Challenge" "Response" that carries the credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/core-class.h"

struct HttpAuth {
    char InstanceId[CLASS_INSTANCE_ID_SIZE]; // first, so that the instance tracker leads back to the record
    int32_t method;                          // the challenged request's method id, set by the owner
    std::string host;
    std::string realm;
    std::string username;
    std::string password;
    bool isProxy;
};

// Constructs the record in the owner's storage: a new tracked instance id, no host, realm or credentials; the record.
HttpAuth *HttpAuth_Create(void *storage, bool isProxy);
// Untracks the record and destroys its texts (the password wiped first); the owner frees the storage.
void HttpAuth_Destroy(HttpAuth *record);
void HttpAuth_SetProxy(HttpAuth *record, bool isProxy);
// "Proxy-Authenticate" for a proxy record, else "WWW-Authenticate".
const char *HttpAuth_GetHeaderName(bool isProxy);
// Stores a host; another host than the stored one (ASCII case ignored) first clears the record but its user name.
void HttpAuth_SetHost(HttpAuth *record, std::string_view host);
// Method 0, host and realm empty, password wiped; the user name stays.
void HttpAuth_Clear(HttpAuth *record);
// Wipes the password, so that it serves one transfer only.
void HttpAuth_ClearPassword(HttpAuth *record);
void HttpAuth_SetCredentials(HttpAuth *record, std::string_view username, std::string_view password);
// Reads the response's challenge header (Basic, Digest, NTLM or Negotiate) and asks for credentials: 0; 981 when
// the header is missing, 982 for another scheme (nothing is asked then).
int32_t HttpAuth_ParseChallenge(HttpAuth *record, std::string_view headers);
// Fires "Challenge" "Request" for the record's filter, host, realm and last tried credentials, to its instance id.
void HttpAuth_RequestCredentials(HttpAuth *record);
// Marks the remembered credentials of the record's filter, host, realm and type as rejected; false when none are
// remembered.
bool HttpAuth_InvalidateCredentials(HttpAuth *record);
