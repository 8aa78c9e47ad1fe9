// Private declarations of the file module shared by its source files: the pause between attempts, which tests replace
// through File_SetSleepFunction.
#pragma once

// Waits before the next attempt of an opening or a file-system operation.
void File_PauseBeforeRetry();
