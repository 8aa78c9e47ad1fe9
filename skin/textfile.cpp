// XJQ.TextFileReader and XJQ.TextFileWriter over the core's File, one open attempt each, main thread only. The
// reader's chunks are cut by byte count; the reader's steps are queued on the main event queue one at a time.
#include "skin/textfile.h"

#include <cstdarg>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/strw.h"
#include "net/coreclasses_internal.h"

// Streams a text file to listeners as notifications, and writes text files through direct calls.
// Starting a reader opens the file, sizes the buffer and queues ReadStep, which posts one chunk
// and queues itself again until a read brings nothing; it then closes the file and reports
// completion. The writer has no queued steps: open, write and close act at once and return their
// results. Both are reference-counted Class objects whose delete callbacks release the file and
// free the memory. Script calls reach them through the two Dispatch functions and their method
// tables.
struct TextFileReader {
    // The Class functions are given the object pointer itself, so the header has to stay the first
    // member.
    Class header;
    // Created once with the object and opened anew by each start; whether it is open also tells
    // whether a run is in progress.
    File *file = nullptr;
    std::string fileName;
    std::vector<char> buffer;
    // Size for the next start; the run in progress goes by the size of buffer.
    int32_t bufferSize = TEXTFILEREADER_DEFAULT_BUFFER;
    uint64_t bytesRead = 0;
    // Taken when the file is opened and kept after the run, so it does not follow later changes to
    // the file.
    uint64_t fileSize = 0;
};

struct TextFileWriter {
    Class header;
    File *file = nullptr;
};

namespace {

constexpr const char *kReaderName = "TextFileReader";
constexpr const char *kWriterName = "TextFileWriter";
constexpr size_t kMaxName = 1023;

template <typename T> T *Checked(T *object, uint32_t tag) {
    CHECK_POINTER(object);
    CHECK_TAG(object, tag, Class_GetClassId(object));
    return object;
}
TextFileReader *Reader(TextFileReader *reader) {
    return Checked(reader, TEXTFILEREADER_CLASS_ID);
}
TextFileWriter *Writer(TextFileWriter *writer) {
    return Checked(writer, TEXTFILEWRITER_CLASS_ID);
}

void Log(Class *header, void *object, const char *name, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&header->Log, object, name, format, args);
    va_end(args);
}

// Returns a file object that is not yet open. Each reader or writer keeps one for its whole life
// and releases it in its delete callback.
File *OpenOnceFile() {
    File *file = File_Create();
    File_SetRetries(file, 1);
    return file;
}

// Used for failed starts as well as for the end of reading, so a listener needs only this one
// notification to learn that a run is over.
void FireComplete(TextFileReader *reader, bool successful) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    NotificationCenter_FireAfterDelay(kReaderName, "Complete", reader->header.InstanceId, 0, info);
    Dictionary_Release(&info);
}

// Handles one chunk per call. With the default buffer of 4096 it asks for 4095 bytes, so a
// 10000-byte file read in full chunks arrives as 4095, 4095 and 1810 bytes; the next call reads
// nothing and finishes the run.
void ReadStep(void *user) {
    auto *reader = static_cast<TextFileReader *>(user);
    // The buffer was sized at start; a size set since then applies to the next start only.
    const uint32_t wanted = reader->buffer.empty() ? 0 : static_cast<uint32_t>(reader->buffer.size() - 1);
    int32_t count = 0;
    if (wanted > 0 && File_Read(reader->file, reader->buffer.data(), wanted, &count) && count > 0) {
        // A NUL inside the chunk ends its text.
        const size_t length = strnlen(reader->buffer.data(), static_cast<size_t>(count));
        Dictionary *info = Dictionary_Create();
        Dictionary_SetStringByKeyN(info, "text", reader->buffer.data(), length);
        NotificationCenter_FireAfterDelay(kReaderName, "Read", reader->header.InstanceId, 0, info);
        Dictionary_Release(&info);
        // Counts the bytes read, not the text sent: a 100-byte chunk with a NUL at index 40 sends
        // 40 bytes but advances this by 100, which keeps the bytes left in step with the file.
        reader->bytesRead += static_cast<uint64_t>(count);
        // Queues the next step instead of looping, so other main-thread events can run between
        // chunks of a large file.
        EventQueue_PostOnce(nullptr, reader, ReadStep);
        return;
    }
    // Reached both at the end of the file and after a failed read; the error code tells them
    // apart. Only 0 counts as success, and only a positive code is logged. It is fetched before
    // the close because it describes the read.
    const int32_t error = File_GetError(reader->file);
    if (error > 0)
        Log(&reader->header, reader, kReaderName, "Failed to read from text file (%s) (%d).", reader->fileName.c_str(),
            error);
    // Closed before completion is reported, so a listener can call start again without being
    // refused for an open file.
    File_Close(reader->file);
    FireComplete(reader, error == 0);
}

void DeleteReader(void **pointer) {
    TextFileReader *reader = Reader(static_cast<TextFileReader *>(*pointer));
    // A queued ReadStep holds a plain pointer to this reader and would run on freed memory if it
    // stayed in the queue.
    EventQueue_RemoveUser(nullptr, reader);
    File_Release(&reader->file);
    if (reader->header.InstanceId[0] != 0)
        Class_UntrackInstance(reader);
    // The object was built by placement new in a MEMORY_ALLOC block, so its destructor has to be
    // called by hand; freeing the block alone would leak what the string and the vector own.
    reader->~TextFileReader();
    MEMORY_FREE(reader);
    *pointer = nullptr;
}

void DeleteWriter(void **pointer) {
    TextFileWriter *writer = Writer(static_cast<TextFileWriter *>(*pointer));
    // Nothing is cut here: if a longer file was being overwritten, its old bytes past the last
    // write remain unless Close was called first.
    File_Release(&writer->file);
    if (writer->header.InstanceId[0] != 0)
        Class_UntrackInstance(writer);
    writer->~TextFileWriter();
    MEMORY_FREE(writer);
    *pointer = nullptr;
}

constexpr ScriptMethodEntry kReaderMethods[] = {
    {"getFileSize", 0x2167ceb2, ObjectMethod<TextFileReader_GetFileSize>},
    {"setBufferSize", 0x8544944b,
     [](const ScriptCall &c) {
         int32_t size = 0;
         // If the argument cannot be read, the && ends the call with false and the setter is not
         // run.
         return c.Int32("bufferSize", &size) &&
                c.Return(TextFileReader_SetBufferSize(static_cast<TextFileReader *>(c.context), size));
     }},
    {"getFileName", 0x888494de, ObjectMethod<TextFileReader_GetFileName>},
    {"setFileName", 0x96ab2397,
     [](const ScriptCall &c) { return ObjectTextMethod<TextFileReader_SetFileName>(c, "fileName"); }},
    {"start", 0x9f79558f, ObjectMethod<TextFileReader_Start>},
    {"getBytesLeft", 0xbf389ace, ObjectMethod<TextFileReader_GetBytesLeft>},
    {"getBufferSize", 0xf1fa5807, ObjectMethod<TextFileReader_GetBufferSize>},
};
const ScriptClassTable kReaderClass = {"XJQ.TextFileReader", kReaderName, kReaderMethods, std::size(kReaderMethods)};

constexpr ScriptMethodEntry kWriterMethods[] = {
    {"close", 0x130181c4, ObjectMethod<TextFileWriter_Close>},
    {"write", 0x7d6b7a5f, [](const ScriptCall &c) { return ObjectTextMethod<TextFileWriter_Write>(c, "value"); }},
    {"open", 0xa47083a4, [](const ScriptCall &c) { return ObjectTextMethod<TextFileWriter_Open>(c, "path"); }},
};
const ScriptClassTable kWriterClass = {"XJQ.TextFileWriter", kWriterName, kWriterMethods, std::size(kWriterMethods)};

} // namespace

TextFileReader *TextFileReader_Create() {
    void *block = MEMORY_ALLOC(sizeof(TextFileReader), MEMORY_ZERO);
    auto *reader = new (block) TextFileReader{};
    // Must follow the placement new, which initialises the whole object, header included, and
    // would undo what this call sets up.
    Class_Construct(reader, TEXTFILEREADER_CLASS_ID, DeleteReader);
    reader->file = OpenOnceFile();
    Class_TrackInstance(reader);
    return reader;
}

int32_t TextFileReader_Release(TextFileReader **reader) {
    CHECK_POINTER(reader);
    Reader(*reader);
    return Class_Release(reinterpret_cast<void **>(reader));
}

const char *TextFileReader_GetInstanceId(TextFileReader *reader) {
    return Reader(reader)->header.InstanceId;
}

// May be called during a run: the open file goes on being read, and the new name serves the next
// start and any log line written from now on.
bool TextFileReader_SetFileName(TextFileReader *reader, const char *name) {
    CHECK_POINTER(name);
    Reader(reader)->fileName.assign(name, strnlen(name, kMaxName));
    return true;
}

// Points into the reader's own string, so it is valid only until the name is set again or the
// reader is deleted.
const char *TextFileReader_GetFileName(TextFileReader *reader) {
    return Reader(reader)->fileName.c_str();
}

bool TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size) {
    Reader(reader);
    // Start converts the size to size_t, where a negative value would become an enormous
    // allocation.
    if (size <= 0)
        return false;
    reader->bufferSize = size;
    return true;
}

int64_t TextFileReader_GetBufferSize(TextFileReader *reader) {
    return Reader(reader)->bufferSize;
}

// True promises a completion notification, even if the file could not be opened, provided the
// reader lives on; false means this call changed nothing and will report nothing.
bool TextFileReader_Start(TextFileReader *reader) {
    Reader(reader);
    if (File_IsOpen(reader->file)) {
        Log(&reader->header, reader, kReaderName, "Trying to start an already open file (%s).",
            reader->fileName.c_str());
        return false;
    }
    if (reader->fileName.empty()) {
        Log(&reader->header, reader, kReaderName, "Filename is empty.");
        FireComplete(reader, false);
        return true;
    }
    if (!File_Open(reader->file, reader->fileName.c_str(), FileMode_Read | FileMode_ShareRead)) {
        FireComplete(reader, false);
        return true;
    }
    // Fixes the chunk size for the whole run, since ReadStep derives its read length from this
    // vector and not from bufferSize.
    reader->buffer.assign(static_cast<size_t>(reader->bufferSize), '\0');
    // A reader can be started again after a run; without this reset the bytes left would still
    // include the previous file.
    reader->bytesRead = 0;
    reader->fileSize = static_cast<uint64_t>(File_GetLength(reader->file));
    NotificationCenter_FireAfterDelay(kReaderName, "Start", reader->header.InstanceId, 0, nullptr);
    EventQueue_PostOnce(nullptr, reader, ReadStep);
    return true;
}

int64_t TextFileReader_GetFileSize(TextFileReader *reader) {
    return static_cast<int64_t>(Reader(reader)->fileSize);
}

int64_t TextFileReader_GetBytesLeft(TextFileReader *reader) {
    Reader(reader);
    // Subtracted as signed values, because a file that grows while being read can yield more than
    // its size at the start: 100 at the start and 120 read gives -20, not a huge unsigned number.
    return static_cast<int64_t>(reader->fileSize) - static_cast<int64_t>(reader->bytesRead);
}

bool TextFileReader_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return context != nullptr && ScriptClass_Dispatch(kReaderClass, context, request, response);
}

TextFileWriter *TextFileWriter_Create() {
    void *block = MEMORY_ALLOC(sizeof(TextFileWriter), MEMORY_ZERO);
    auto *writer = new (block) TextFileWriter{};
    Class_Construct(writer, TEXTFILEWRITER_CLASS_ID, DeleteWriter);
    writer->file = OpenOnceFile();
    Class_TrackInstance(writer);
    return writer;
}

int32_t TextFileWriter_Release(TextFileWriter **writer) {
    CHECK_POINTER(writer);
    Writer(*writer);
    return Class_Release(reinterpret_cast<void **>(writer));
}

const char *TextFileWriter_GetInstanceId(TextFileWriter *writer) {
    return Writer(writer)->header.InstanceId;
}

bool TextFileWriter_Open(TextFileWriter *writer, const char *path) {
    CHECK_POINTER(path);
    Writer(writer);
    if (File_IsOpen(writer->file)) {
        Log(&writer->header, writer, kWriterName, "Trying to open an already open file (%s).", path);
        return false;
    }
    return File_Open(writer->file, path, FileMode_Write);
}

int64_t TextFileWriter_Write(TextFileWriter *writer, const char *text) {
    CHECK_POINTER(text);
    Writer(writer);
    if (!File_IsOpen(writer->file))
        return 0;
    int32_t count = 0;
    // The return value is not used; count alone decides the result. Because of strlen, the text
    // ends at its first NUL.
    File_Write(writer->file, text, static_cast<uint32_t>(strlen(text)), &count);
    // Also keeps a negative count from being converted to a huge length below.
    if (count <= 0)
        return 0;
    // Characters, not bytes, are reported: "né" takes three bytes in UTF-8 and returns 2 when
    // fully written.
    return static_cast<int64_t>(StrW_CountUtf8Chars(std::string_view(text, static_cast<size_t>(count))));
}

bool TextFileWriter_Close(TextFileWriter *writer) {
    Writer(writer);
    if (!File_IsOpen(writer->file))
        return false;
    // The cut needs the file still open, so it comes first. Writing 30 bytes over a 100-byte file
    // and closing leaves 30 bytes.
    const bool cut = File_Truncate(writer->file);
    // File_Close stands on the left of && so that it runs even when the cut failed; the other way
    // round, a failed cut would leave the file open.
    return File_Close(writer->file) && cut;
}

bool TextFileWriter_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return context != nullptr && ScriptClass_Dispatch(kWriterClass, context, request, response);
}
