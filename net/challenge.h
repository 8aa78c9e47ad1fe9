// Credential challenges: requesters that need a password or a user name ask for it with the notification
// "Challenge" "Request" addressed to their own instance id, and wait for "Challenge" "Response" addressed to it. The
// broker of the main process queues the requests, answers them from the credentials it remembers, and otherwise asks
// the user interface with "PromptRequest", one prompt at a time; the interface answers with "PromptResponse".
#pragma once

struct Dictionary;

// The notification names and the keys of requests and answers.
constexpr const char *CHALLENGE_SENDER = "Challenge";
constexpr const char *CHALLENGE_REQUEST = "Request";
constexpr const char *CHALLENGE_RESPONSE = "Response";
constexpr const char *CHALLENGE_PROMPT_REQUEST = "PromptRequest";
constexpr const char *CHALLENGE_PROMPT_RESPONSE = "PromptResponse";
constexpr const char *CHALLENGE_KEY_FILTER = "filter";
constexpr const char *CHALLENGE_KEY_TYPE = "type"; // 1 for a proxy, 0 for a server
constexpr const char *CHALLENGE_KEY_HOST = "host";
constexpr const char *CHALLENGE_KEY_REALM = "realm";
constexpr const char *CHALLENGE_KEY_USERNAME = "username";
constexpr const char *CHALLENGE_KEY_PASSWORD = "password";
constexpr const char *CHALLENGE_KEY_ATTEMPT = "attempt";
constexpr const char *CHALLENGE_KEY_CANCEL = "cancel";
constexpr const char *CHALLENGE_KEY_INVALID = "invalid";
constexpr const char *CHALLENGE_KEY_IS_REMOTE = "isRemote";
// Set on a request whose requester tried a password and had it refused; the refused password itself never travels.
constexpr const char *CHALLENGE_KEY_FAILED = "failed";
// The filters: web server and proxy credentials, and content-store passwords.
constexpr const char *CHALLENGE_FILTER_WEB_SERVER = "webgetserver";
constexpr const char *CHALLENGE_FILTER_WEB_PROXY = "webgetproxy";
constexpr const char *CHALLENGE_FILTER_STORAGE_DECRYPT = "storagedecrypt";

// Fires "Challenge" "Request" with a copy of the request to the target id, delivered on the main thread by the next
// pump of the notification center; usable from any thread, before or without a broker. True.
bool Challenge_Request(Dictionary *request, const char *targetId);

// Starts the broker (main thread, after the notification center); a worker process installs none, its requests
// being relayed to the main process. Fatal when already started; true.
bool Challenge_Init(bool worker);
// Ends the broker; queued requests and remembered answers are dropped. Fatal when not started; true.
bool Challenge_Shutdown();
// Marks the remembered answer matching the request (filter, host, realm, type) as rejected, so that the next request
// for it prompts again; false when none matches. Fatal for a request without a known filter.
bool Challenge_InvalidateResponse(Dictionary *request);
// Merges the most recently remembered answer of the filter into `out`; false when there is none. Fatal in a worker.
bool Challenge_GetLastResponse(const char *filter, Dictionary *out);
