// What a task decides about the documents it reads: whether they must carry a verified signature, how a JSON text is
// parsed under that decision, and how an argument is read as a Dictionary.
#pragma once

#include <cstddef>
#include <string_view>

struct Dictionary;
struct Task;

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
