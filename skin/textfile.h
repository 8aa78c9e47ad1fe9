// XJQ.TextFileReader and XJQ.TextFileWriter: a text file streamed to the page in chunks, one chunk per pass of the
// main event queue, and a text file written from the page and cut at the last position when closed.
#pragma once

#include <cstdint>

struct Dictionary;
struct TextFileReader;
struct TextFileWriter;

constexpr uint32_t TEXTFILEREADER_CLASS_ID = 0xd5bb582b;
constexpr uint32_t TEXTFILEWRITER_CLASS_ID = 0x75c2fcf6;
constexpr int32_t TEXTFILEREADER_DEFAULT_BUFFER = 4096;

// A new closed reader (buffer size 4096), one reference, tracked under a fresh instance id.
TextFileReader *TextFileReader_Create();
// Drops one reference and clears the variable; the last one drops queued steps and closes the file. The count left.
int32_t TextFileReader_Release(TextFileReader **reader);
const char *TextFileReader_GetInstanceId(TextFileReader *reader);
// Keeps at most 1023 bytes of the name; true.
bool TextFileReader_SetFileName(TextFileReader *reader, const char *name);
const char *TextFileReader_GetFileName(TextFileReader *reader);
// False (size unchanged) for 0 or less.
bool TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size);
int64_t TextFileReader_GetBufferSize(TextFileReader *reader);
// Opens the file and queues the first read step, firing Start; a failure is reported by "Complete" (true). False,
// with a log line, when the reader is already open.
bool TextFileReader_Start(TextFileReader *reader);
int64_t TextFileReader_GetFileSize(TextFileReader *reader);
int64_t TextFileReader_GetBytesLeft(TextFileReader *reader);
bool TextFileReader_Dispatch(void *context, Dictionary *request, Dictionary *response);

// A new closed writer, one reference, tracked under a fresh instance id.
TextFileWriter *TextFileWriter_Create();
// Drops one reference and clears the variable; the last one closes the file without cutting it. The count left.
int32_t TextFileWriter_Release(TextFileWriter **writer);
const char *TextFileWriter_GetInstanceId(TextFileWriter *writer);
// Opens the path for writing at its beginning (created with its folders when missing, never truncated); false when
// it does not open, or, with a log line, when the writer is already open.
bool TextFileWriter_Open(TextFileWriter *writer, const char *path);
// Writes the text's bytes at the position; the number of UTF-8 characters among the bytes written (0 when closed).
int64_t TextFileWriter_Write(TextFileWriter *writer, const char *text);
// Cuts the file at the position and closes it; false when closed already or either step failed.
bool TextFileWriter_Close(TextFileWriter *writer);
bool TextFileWriter_Dispatch(void *context, Dictionary *request, Dictionary *response);
