// The log's writer: stamped lines to the console and the log file, the log file's name (per day, per process, with
// an id), and the options `debugfileid` and `verbose` that configure the logger. Handed to the log as its sink.
#pragma once

#include "core/log.h"

#include <string>

// How the logger reaches the log file; tests replace it to count and fail openings without waiting.
struct LogFileOps {
    // Opens (creating when missing) the file for writing, at its end when append is set, else truncated; the
    // descriptor, or -1.
    int (*open)(const char *path, bool append);
    // Pauses between two opening attempts.
    void (*sleep)(int milliseconds);
};

// Kept in every program by the link (the log names nothing of this module): nonzero once the writer is the
// logger's sink, which it becomes before main.
extern "C" const int XjqCore_LogWriter;

// Sets the level, reads `debugfileid` and (with logging on) `verbose` from the command-line text (null: the
// process's), and sets the log path; true.
bool Log_Init(Logger *logger, const char *commandLine, const char *path, int level);

// Sets the log path: opens or leaves the console per flag 0x1, closes the file without flag 0x2, creates the
// file's folder when it is missing; true.
bool Log_SetFileName(Logger *logger, const char *path);

// The current log file name, composed from the path, date, id and process id as the flags ask ("" before a path).
std::string Log_GetFileName(Logger *logger);

// The log path as set, without the date, id or process id that the current file name may carry ("" before a path).
std::string Log_GetBaseFileName(Logger *logger);

// The log file name without its extension, then "." and the suffix ("credits.txt", "har").
std::string Log_GetSiblingFileName(Logger *logger, const char *suffix);

// Writes the text to the console; true.
bool Log_WriteConsole(Logger *logger, const char *text);

// Opens the log file when needed (up to 10 tries 100 ms apart, then one try a line) and writes the text to it;
// false when the file is not open. The first opening of a name starts the file afresh (unless appending), later ones
// append; a file that another running process writes is left alone, and this process writes to the same name with
// ".P<process id>" before the extension, its first line saying so.
bool Log_OpenFile(Logger *logger, const char *text);

// Replaces how the log file is opened and how the logger waits between tries (null: the system's); true.
bool Log_SetFileOps(Logger *logger, const LogFileOps *ops);

// Closes the log file (it opens again at the next line, appended to); true.
bool Log_CloseFile(Logger *logger);

// Whether another running process writes the log file at the path now (its lines would be lost to a rotation or a
// fresh start of the file); false for a missing file.
bool Log_IsFileInUse(const char *path);
