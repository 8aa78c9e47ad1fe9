// "URLRedirect" and "URLRedirectMacro": feed the web layer's redirect rules and URL macros from a workflow. A rule
// appends text to, or replaces, every URL that begins with one of the task's prefixes, in any letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Task;

constexpr uint32_t URLREDIRECTTASK_CLASS_ID = 0xcc22f604;
constexpr uint32_t URLREDIRECTMACROTASK_CLASS_ID = 0x1bbfbe38;

// The rule name of a prefix: "URLRedirectTask_" and the lower-case SHA-1 hex of the prefix.
std::string URLRedirectTask_RuleName(std::string_view prefix);
// The pattern of a prefix: "^(" + the prefix with its regular-expression characters escaped + ".*)".
std::string URLRedirectTask_Pattern(std::string_view prefix);

// The row create functions; null for a null task.
void *URLRedirectTask_Create(Task *task);
void *URLRedirectMacroTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void URLRedirectTask_RegisterTypes();
