// The small object model: variants own their strings and references, the memory stream, and class creation.
#include "skin/ui/com.h"

#include <gtest/gtest.h>

#include "skin/ui/shell.h"

namespace {

// Checks ownership in the object model by watching objects live and die. Counted raises an
// external counter when built and lowers it when destroyed, so a test can see when the last
// reference has gone. The other tests follow a stream's position and size, and a class from
// registration through creation to removal.
class Counted final : public ComObject<IUnknown> {
public:
    explicit Counted(int *alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    HRESULT QueryInterface(const IID &iid, void **object) override { return QueryOwn(iid, IID_IUnknown, object); }

private:
    int *alive_;
};

TEST(Com, VariantsCopyAndFreeWhatTheyHold) {
    VARIANT text, copy;
    VariantInit(&text);
    // VariantCopy clears its destination first, so the destination needs a valid type before the
    // call.
    VariantInit(&copy);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"value");
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // Different pointers mean a string of its own, which is why clearing `text` leaves `copy`
    // readable.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 5u);
    VariantClear(&text);
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"value");
    VariantClear(&copy);

    int alive = 0;
    VARIANT object, second;
    VariantInit(&second);
    object.vt = VT_UNKNOWN;
    // The new object's first reference passes to the variant; VariantCopy adds a second, so it
    // takes both clears to bring `alive` to 0.
    object.punkVal = new Counted(&alive);
    VariantCopy(&second, &object);
    VariantClear(&object);
    EXPECT_EQ(alive, 1);
    VariantClear(&second);
    EXPECT_EQ(alive, 0);
}

TEST(Com, MemoryStreamReadsSeeksAndGrows) {
    IStream *stream = SHCreateMemStream(reinterpret_cast<const BYTE *>("abcdef"), 6);
    ASSERT_NE(stream, nullptr);
    char buffer[8] = {};
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), "abcd");
    // Only two of the four bytes asked for are left: a short read gives S_FALSE and the true
    // count.
    EXPECT_EQ(stream->Read(buffer, 4, &read), S_FALSE);
    EXPECT_EQ(read, 2u);
    uint64_t position = 0;
    EXPECT_EQ(stream->Seek(-1, STREAM_SEEK_SET, &position), E_INVALIDARG);
    EXPECT_EQ(stream->Seek(-2, STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position, 4u);
    ULONG written = 0;
    // Written at position 4 of 6, this replaces "ef" and grows the stream to 7 bytes.
    stream->Write("XYZ", 3, &written);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(stream->Read(buffer, 8, &read), S_FALSE);
    EXPECT_EQ(std::string(buffer, read), "abcdXYZ");
    stream->Release();
}

TEST(Com, ClassesAreCreatedByTheirIdAndAnsweredByInterface) {
    const CLSID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Starts non-null, so the null check below proves that a failed creation clears the result.
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_IStream, &object), E_NOINTERFACE);
    ITaskbarList3 *taskbar = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                               reinterpret_cast<void **>(&taskbar)),
              S_OK);
    EXPECT_EQ(taskbar->SetProgressValue(HWND(0x4444), 1, 2), E_INVALIDARG);
    taskbar->Release();

    // Static, so the lambda can count without a capture.
    static int made = 0;
    Com_RegisterClass(unknown, [](const IID &iid, void **out) {
        made++;
        // The new stream keeps its first reference and QueryInterface adds another, hence the two
        // Release calls below.
        return SHCreateMemStream(nullptr, 0)->QueryInterface(iid, out) == S_OK ? S_OK : E_FAIL;
    });
    IStream *stream = nullptr;
    ASSERT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IStream, reinterpret_cast<void **>(&stream)), S_OK);
    EXPECT_EQ(made, 1);
    stream->Release();
    stream->Release();
    EXPECT_TRUE(Com_UnregisterClass(unknown));
    EXPECT_FALSE(Com_UnregisterClass(unknown));
}

} // namespace
