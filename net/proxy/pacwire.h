// The messages between the proxy library and its PAC helper process (xjqpac), which keeps the compiled scripts and
// runs them. Each message is a head (kind and length) and up to length bytes; both ends are this build's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The helper's program file, looked for next to the program unless the program names another.
constexpr const char *PAC_HELPER_NAME = "xjqpac";
// The descriptor on which the helper finds its channel.
constexpr int PAC_HELPER_CHANNEL = 3;

enum PacMessageKind : uint32_t {
    // From the helper
    PacMessage_LogError = 1, // a line for the error log
    PacMessage_LogDebug,     // a line for the debug log
    PacMessage_Step,         // the step the run has reached (one byte, a PacRunStep); a kept script's call has none
    PacMessage_Ask,          // a host function: its one byte (a PacHostQuestion), then the host name if it takes one
    PacMessage_Answer,       // the script's answer
    PacMessage_Failed,       // no answer; the cause was logged
    PacMessage_Overran,      // no answer: the run's time is up
    PacMessage_NeedScript,   // the evaluation names a script the helper does not hold: send it
    // From the library
    PacMessage_Text,     // a host function's text
    PacMessage_Null,     // a host function's null
    PacMessage_Evaluate, // a PacEvaluateHead, the URL, then the host
    PacMessage_Script,   // the script's id (8 bytes), then its text
};

struct PacMessageHead {
    uint32_t kind;
    uint32_t length;
};

// A message as it goes on the channel, head and bytes in one piece, so that it leaves in one write and the reader
// wakes once for it.
inline std::string PacMessage_Frame(PacMessageKind kind, const void *data, size_t length) {
    const PacMessageHead head{kind, static_cast<uint32_t>(length)};
    std::string frame(sizeof head + length, '\0');
    memcpy(frame.data(), &head, sizeof head);
    if (length > 0)
        memcpy(frame.data() + sizeof head, data, length);
    return frame;
}

// What one evaluation asks. The script is named by an id the library gives each text (with its memory cap); the text
// itself follows in a Script message when the library knows the helper lacks it, or when the helper asks.
struct PacEvaluateHead {
    uint64_t scriptId;
    uint64_t memoryCap;     // of the script's engine, in bytes
    uint32_t timeLimitMs;   // of the script's own run, from its start
    uint32_t startDelayMs;  // a pause before a new engine starts, standing in for a slow machine (tests)
    uint32_t urlLength;     // bytes of the URL after the head
    uint32_t hostLength;    // bytes of the host after the URL
    uint32_t scriptFollows; // 1: a Script message comes next
    uint32_t reserved;
};

// Scripts the helper keeps compiled, the most recently used first; the library mirrors the same list.
constexpr size_t PAC_KEPT_SCRIPTS = 4;

enum PacRunStep : uint8_t { PacRunStep_Utilities, PacRunStep_Script, PacRunStep_Call };
// The failure of each step as the log names it.
constexpr const char *PAC_STEP_FAILURES[] = {"Failed to parse Mozilla PAC JavaScript", "Failed to parse PAC script",
                                             "Failed to execute script"};

enum PacHostQuestion : uint8_t {
    PacHostQuestion_Resolve,
    PacHostQuestion_ResolveEx,
    PacHostQuestion_MyIp,
    PacHostQuestion_MyIpEx
};

// The engine's start (a new helper, its engine and the utility script) is this program's own work, bounded apart
// from the script's limit, which starts when the script does: a machine too busy to start a process quickly must not
// charge the script for it, while a helper that never gets going is still ended.
constexpr uint32_t PAC_ENGINE_START_LIMIT_MS = 30000;
// The largest script the helper takes, and the largest evaluation (its head, URL and host).
constexpr uint64_t PAC_MAX_SCRIPT = 1 << 20;
constexpr uint64_t PAC_MAX_EVALUATION = 1 << 20;
// Room beyond the memory cap for what a message carries besides an engine's text.
constexpr uint64_t PAC_MESSAGE_SLACK = 64 << 10;
