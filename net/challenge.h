// Credential challenges: requesters that need a password or a user name ask for it with the notification
// "Challenge" "Request" addressed to their own instance id, and wait for "Challenge" "Response" addressed to it.
#pragma once

struct Dictionary;

// The notification names and the keys of requests and answers.
constexpr const char *CHALLENGE_SENDER = "Challenge";
constexpr const char *CHALLENGE_REQUEST = "Request";
constexpr const char *CHALLENGE_RESPONSE = "Response";
constexpr const char *CHALLENGE_KEY_FILTER = "filter";
constexpr const char *CHALLENGE_KEY_HOST = "host";
constexpr const char *CHALLENGE_KEY_PASSWORD = "password";
constexpr const char *CHALLENGE_KEY_CANCEL = "cancel";
// Set on a request whose requester tried a password and had it refused; the refused password itself never travels.
constexpr const char *CHALLENGE_KEY_FAILED = "failed";
// The filter of content-store passwords.
constexpr const char *CHALLENGE_FILTER_STORAGE_DECRYPT = "storagedecrypt";

// Fires "Challenge" "Request" with a copy of the request to the target id, delivered on the main thread by the next
// pump of the notification center; usable from any thread, before or without a broker. True.
bool Challenge_Request(Dictionary *request, const char *targetId);
