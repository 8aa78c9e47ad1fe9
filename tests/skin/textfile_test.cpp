// XJQ.TextFileReader and XJQ.TextFileWriter: chunks of bufferSize-1 bytes one per pass, the bytes left, a missing
// file, the buffer size rules, a second open of an open object, UTF-8 counting and the cut at close.
#include "skin/textfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skin/skinobjecttest.h"
#include "support/centertest.h"
#include "support/testutil.h"

using namespace xjqtest;
using skintest::CallMethod;
using skintest::NotificationRecorder;

namespace {

// Exercises the text file reader and writer both through their C functions and through Dispatch,
// where arguments and results travel as JSON text. A NotificationRecorder turns each notification
// it listens for into one line of text, so the order and the payload of a run can be compared as
// strings. Reading goes on after Start returns: WaitFor, or an explicit queue flush, moves it
// forward, which is why the expectations on chunks come after one of these. The writer works at
// once and is checked by reading the file back. The fixture supplies a running notification center
// and a temporary folder for each test.
class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override { StartNotificationCenter(); }
    // Pumps before the center stops, so that work still queued for the main thread runs while the
    // center exists.
    void TearDown() override {
        PumpMainThread();
        StopNotificationCenter();
    }
    TempFolder folder_{"textfile"};
};

TEST_F(TextFileTest, ReadsInChunksOnePerPass) {
    std::string content;
    // The letters repeat every 26 bytes and 4095 % 26 is 13, so the second chunk starts at 'n'
    // instead of 'a'; a chunk read from a slightly wrong offset would not match.
    for (int i = 0; i < 10000; ++i)
        content += static_cast<char>('a' + i % 26);
    WriteText(folder_ / "ten.txt", content);
    TextFileReader *reader = TextFileReader_Create();
    NotificationRecorder recorder("TextFileReader", TextFileReader_GetInstanceId(reader),
                                  {"Start", "Read", "Complete"});
    TextFileReader_SetFileName(reader, (folder_ / "ten.txt").c_str());
    ASSERT_TRUE(TextFileReader_Start(reader));
    EXPECT_EQ(TextFileReader_GetFileSize(reader), 10000);
    EXPECT_FALSE(TextFileReader_Start(reader)) << "already open: refused, not fatal";
    // Each flush is one pass and reads one chunk: 10000 - 2 * 4095 leaves 1810.
    EventQueue_Flush(nullptr);
    EventQueue_Flush(nullptr);
    EXPECT_EQ(TextFileReader_GetBytesLeft(reader), 1810) << "after the second chunk";
    ASSERT_TRUE(recorder.WaitFor("Complete"));
    // One Start, three Reads and one Complete.
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[0], "Start");
    // The buffer size left at its default is 4096 and a chunk is one byte less; 4095 + 4095 + 1810
    // gives the 10000 bytes.
    const size_t sizes[] = {4095, 4095, 1810};
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.seen[1 + i], "Read text:S\"" + content.substr(offset, sizes[i]) + "\"") << i;
        offset += sizes[i];
    }
    EXPECT_EQ(recorder.seen[4], "Complete successful:Btrue");
    EXPECT_EQ(TextFileReader_GetBytesLeft(reader), 0);
    TextFileReader_Release(&reader);
}

// The chunk buffer is sized at start: a larger size set while the file is read never outgrows it, and a second start
// counts the bytes left afresh.
TEST_F(TextFileTest, BufferSizeChangedWhileReadingAndRestart) {
    const std::string content(64, 'x');
    WriteText(folder_ / "small.txt", content);
    TextFileReader *reader = TextFileReader_Create();
    NotificationRecorder recorder("TextFileReader", TextFileReader_GetInstanceId(reader), {"Read", "Complete"});
    TextFileReader_SetFileName(reader, (folder_ / "small.txt").c_str());
    ASSERT_TRUE(TextFileReader_SetBufferSize(reader, 8));
    ASSERT_TRUE(TextFileReader_Start(reader));
    // Comes after Start, so the run in progress must go on with its chunks of 7 bytes; the new
    // size counts from the next start.
    ASSERT_TRUE(TextFileReader_SetBufferSize(reader, 1 << 20));
    ASSERT_TRUE(recorder.WaitFor("Complete"));
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen[0], "Read text:S\"" + content.substr(0, 7) + "\"");
    EXPECT_EQ(recorder.seen.back(), "Complete successful:Btrue");
    EXPECT_EQ(TextFileReader_GetBytesLeft(reader), 0);
    recorder.seen.clear();
    // The same reader starts again without a new file name, and the count goes back from 0 to the
    // full 64.
    ASSERT_TRUE(TextFileReader_Start(reader));
    EXPECT_EQ(TextFileReader_GetBytesLeft(reader), 64);
    ASSERT_TRUE(recorder.WaitFor("Complete"));
    // The larger size now applies, so all 64 bytes arrive in a single Read.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"Read text:S\"" + content + "\"", "Complete successful:Btrue"}));
    EXPECT_EQ(TextFileReader_GetBytesLeft(reader), 0);
    TextFileReader_Release(&reader);
}

TEST_F(TextFileTest, ReaderRefusalsAndSettings) {
    TextFileReader *reader = TextFileReader_Create();
    NotificationRecorder recorder("TextFileReader", TextFileReader_GetInstanceId(reader), {"Start", "Complete"});
    // A size of 0 is refused and must leave the default of 4096 in place, as the next call checks.
    EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "setBufferSize", R"("bufferSize":0)"),
              R"({"returnValue":false})");
    EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "getBufferSize"), R"({"returnValue":4096})");
    EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "setBufferSize", R"("bufferSize":8)"),
              R"({"returnValue":true})");
    EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "getBufferSize"), R"({"returnValue":8})");
    // For an empty name and for a missing file alike, start still returns true; the failure is
    // reported only by Complete. The recorder listens for Start as well, so the single entry also
    // proves that no Start was sent.
    for (const std::string &name : {std::string(), (folder_ / "missing.txt").string()}) {
        // Without this the Complete of the previous name would still be in the list when the next
        // result is compared.
        recorder.seen.clear();
        EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "setFileName", "\"fileName\":\"" + name + "\""),
                  R"({"returnValue":true})");
        EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "start"), R"({"returnValue":true})");
        ASSERT_TRUE(recorder.WaitFor("Complete"));
        EXPECT_EQ(recorder.seen, std::vector<std::string>{"Complete successful:Bfalse"}) << name;
    }
    EXPECT_EQ(CallMethod(TextFileReader_Dispatch, reader, "getFileSize"), R"({"returnValue":0})");
    TextFileReader_Release(&reader);
}

TEST_F(TextFileTest, WriterCountsCharactersAndCutsAtClose) {
    const std::string path = (folder_ / "sub" / "out.txt").string();
    WriteText(path, "a much longer older content");
    TextFileWriter *writer = TextFileWriter_Create();
    // Nothing is open yet, so the write reports 0 characters and "lost" must not turn up in the
    // file later.
    EXPECT_EQ(CallMethod(TextFileWriter_Dispatch, writer, "write", R"("value":"lost")"), R"({"returnValue":0})");
    EXPECT_EQ(CallMethod(TextFileWriter_Dispatch, writer, "open", "\"path\":\"" + path + "\""),
              R"({"returnValue":true})");
    EXPECT_FALSE(TextFileWriter_Open(writer, path.c_str())) << "already open: refused, not fatal";
    // Three accented letters of two bytes each: six bytes are written but 3 is returned, as
    // characters are counted.
    EXPECT_EQ(CallMethod(TextFileWriter_Dispatch, writer, "write", "\"value\":\"\xc3\xa9\xc3\xa8\xc3\xa0\""),
              R"({"returnValue":3})");
    EXPECT_EQ(TextFileWriter_Write(writer, "ok"), 2);
    // Close is what shortens the file: the old content has 27 bytes and only 6 + 2 = 8 were
    // written over it, so without the cut its tail would remain after "ok".
    EXPECT_EQ(CallMethod(TextFileWriter_Dispatch, writer, "close"), R"({"returnValue":true})");
    EXPECT_EQ(ReadText(path), "\xc3\xa9\xc3\xa8\xc3\xa0ok");
    EXPECT_FALSE(TextFileWriter_Close(writer));

    // A new file with its folders; releasing an open writer closes it without cutting.
    const std::string fresh = (folder_ / "new" / "deeper" / "f.txt").string();
    // Opening again after Close shows that one writer can serve several files in turn.
    ASSERT_TRUE(TextFileWriter_Open(writer, fresh.c_str()));
    TextFileWriter_Write(writer, "kept");
    TextFileWriter_Release(&writer);
    EXPECT_EQ(ReadText(fresh), "kept");
}

} // namespace
