// The task library's start: every family of built-in task types gives the engine's table its handlers, and the
// engine's script classes get the system query, before main runs.
#pragma once

// Defined with the initialiser that registers the families; the build makes every program that links the workflow
// tier keep it (the engine names none of its task types' handlers, and nothing else names this file).
extern "C" const int XjqWorkflow_TaskLibrary;
