// What a task decides about the documents it reads: whether they must carry a verified signature, how a JSON text is
// parsed under that decision, and how an argument is read as a Dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Dictionary;
struct Task;
struct WebRequest;

// Whether documents fetched for the URL must be verified: "authenticate" decides when it is a Boolean word; else the
// application's content is trusted except its "datastore" area, HTTPS is trusted and anything else must be signed. A
// "store" argument forces verification; switched-off authentication turns it off. A null task is fatal.
bool Task_NeedsAuthentication(Task *task, std::string_view url);
// The task's own decision: Task_NeedsAuthentication for its "url" argument expanded and normalised (empty when none).
bool Task_GetAuthenticationDecision(Task *task);
// Parses the text into the Dictionary: a JWS checked against the task's stores when the task's documents are
// authenticated, else the payload of a JWS or a plain JSON text. False with a "Json_Error_" id added to the task.
bool Task_ParseSignedJson(Task *task, const char *text, size_t length, Dictionary *dictionary);
// Merges the argument into the Dictionary: a Dictionary as it is, a List as one unnamed List item, a text parsed with
// Task_ParseSignedJson. False when the argument is missing or its text does not parse.
bool Task_GetArgDictionary(Task *task, const char *name, Dictionary *dictionary);

// Applies the task's arguments to the web request: its log level (none; for a verbose task everything, except the
// sent header block when the task sends headers or cookies of its own, which are never logged),
// "timeout" in whole seconds, "allowProxy", "allowGzip", "allowResume", "limitBodySize" when present and valid, then
// each "headers" and "cookies" item with a key and a text, the value macro-expanded. Null pointers are fatal.
void Task_ConfigureWebRequest(Task *task, WebRequest *request);

// ---- Document fetches -----------------------------------------------------------------------------------------------
// A task's fetch of one document: tried at the first main-loop pump after it is made, and after a failure again
// after 15, 30 and 60 seconds (a "file" URL only once); its callback hears the result once. Each attempt is an
// AsyncHTTP fetch over the web pool (completing on the main thread's queue) unless tests install another fetcher.

struct TaskRequest;

constexpr uint32_t TASKREQUEST_CLASS_ID = 0x6506bd2a;
// The retries after the first attempt.
constexpr int16_t TASKREQUEST_MAX_RETRIES = 3;

// Body formats: by the URL's extension, JSON, XML.
enum TaskRequestFormat : int32_t {
    TaskRequestFormat_Auto = 1,
    TaskRequestFormat_Json = 2,
    TaskRequestFormat_Xml = 3,
};

// Called once on the main thread with (task, user, document or null, error code, extra code); code 0 is success and
// the document (borrowed for the call) holds the parsed body.
typedef void (*TaskRequestCallback)(Task *task, void *user, Dictionary *document, int32_t code, int32_t extraCode);

// What carries out one attempt. start begins it (false: it failed at once, with the pair in *code and *extraCode);
// the fetcher reports the end with TaskRequest_FinishAttempt on the main thread. cancel drops an unfinished attempt.
struct TaskFetcher {
    void *user;
    bool (*start)(void *user, TaskRequest *request, const char *url, bool authenticate, int32_t format, int32_t *code,
                  int32_t *extraCode);
    void (*cancel)(void *user, TaskRequest *request);
};

// Installs the fetcher for the requests made from now on (null: the web fetcher); true.
bool TaskRequest_SetFetcher(const TaskFetcher *fetcher);
// Makes the task's fetch of the URL (replacing, silently, the one it had); true. The user pointer's lowest bit must
// be clear.
bool Task_HttpGet(Task *task, std::string_view url, void *user, TaskRequestCallback function);
bool Task_HttpGetJson(Task *task, std::string_view url, void *user, TaskRequestCallback function);
bool Task_HttpGetXml(Task *task, std::string_view url, void *user, TaskRequestCallback function);
// The end of an attempt: code 0 with the parsed document (not kept past the callback), else the error pair.
void TaskRequest_FinishAttempt(TaskRequest *request, Dictionary *document, int32_t code, int32_t extraCode);
// Drops the task's fetch, cancelling an attempt under way, as the task goes away: an unfinished fetch of a completed
// task reports the abort to its callback, any other goes without a word. Nothing when the task has none.
void TaskRequest_DropForTask(Task *task);
// The task of the request.
Task *TaskRequest_GetTask(TaskRequest *request);
