// The encrypting stream: writes are enciphered into a copy, reads deciphered in place. A stream cipher has advanced
// over every byte handed to it, so a write goes out whole or the stream is broken.
#include "crypto/cryptstream.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

// Puts a cipher between a caller and an inner stream. The embedded stream carries this object as
// its context, so its slots find their way back here: a write is enciphered and then sent on, a
// read is fetched and then deciphered, and the other slots go straight to the inner stream. Both
// directions share one cipher object. The inner stream and the cipher are set first, then a key,
// then bytes may flow.
struct CryptStream {
    Class header;
    Stream stream;
    std::vector<uint8_t> copy; // the enciphered copy of the last write
    CryptSymmetric *cipher;
};

namespace {

CryptStream *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, CRYPTSTREAM_CLASS_ID, Class_GetClassId(object));
    return static_cast<CryptStream *>(object);
}

Stream *Inner(void *context) {
    return Checked(context)->stream.inner;
}

bool SlotWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    CryptStream *cs = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    Stream *inner = cs->stream.inner;
    if (!Stream_CanWrite(inner) || length < 0)
        return false;
    // An empty write succeeds before the buffer is looked at, so the buffer may be null.
    if (length == 0)
        return true;
    CHECK_POINTER(buffer);
    cs->copy.assign(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + length);
    if (!CryptSymmetric_Encrypt(cs->cipher, nullptr, 0, cs->copy.data(), length))
        return false;
    // An inner stream may take a write in parts; stopping after a part would leave the keystream ahead of the data.
    int32_t written = 0;
    while (written < length) {
        int32_t part = 0;
        bool ok = Stream_Write(inner, cs->copy.data() + written, length - written, &part);
        // Counts the part even when the call failed, so count tells what the inner stream took: of
        // 10 bytes, a part of 4 and then a failing part of 1 report 5. The clamp keeps an
        // out-of-range part from moving past the copy.
        written += std::clamp(part, 0, length - written);
        // A success that took nothing also ends the loop, which could otherwise run forever.
        if (!ok || part <= 0) {
            *count = written;
            return false;
        }
    }
    *count = length;
    return true;
}

bool SlotRead(void *context, void *buffer, int32_t length, int32_t *count) {
    CryptStream *cs = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    Stream *inner = cs->stream.inner;
    if (!Stream_CanRead(inner) || length <= 0)
        return false;
    CHECK_POINTER(buffer);
    // The slot itself, so that bytes delivered together with a failure are still deciphered and counted.
    int32_t got = 0;
    inner->operations->read(inner->context, buffer, length, &got);
    got = std::clamp(got, 0, length);
    *count = got;
    // The byte count decides, not the inner result: a request for 100 bytes that fails after 30
    // still deciphers and reports those 30.
    if (got == 0)
        return false;
    // Just the bytes received go through, since deciphering the unused rest of the buffer would
    // push a stream cipher's state ahead of the inner stream.
    return CryptSymmetric_Decrypt(cs->cipher, nullptr, 0, static_cast<uint8_t *>(buffer), got);
}

bool SlotSeek(void *context, int64_t offset, int whence) {
    Stream *inner = Inner(context);
    return Stream_CanSeek(inner) && Stream_Seek(inner, offset, whence);
}

bool SlotFlush(void *context) {
    Stream *inner = Inner(context);
    return Stream_CanWrite(inner) && Stream_Flush(inner);
}

bool SlotTell(void *context, int64_t *position) {
    Stream *inner = Inner(context);
    CHECK_POINTER(position);
    *position = 0;
    // The cipher works in place and keeps the length, so the inner stream's position is also the
    // plaintext's.
    return Stream_CanTell(inner) && Stream_Tell(inner, position);
}

bool SlotGetSize(void *context, int64_t *size) {
    Stream *inner = Inner(context);
    CHECK_POINTER(size);
    *size = 0;
    return Stream_CanGetSize(inner) && Stream_GetSize(inner, size);
}

bool SlotIsOpen(void *context) {
    Stream *inner = Inner(context);
    return Stream_CanCheckOpen(inner) && Stream_IsOpen(inner);
}

bool SlotClose(void *context) {
    Stream *inner = Inner(context);
    // Closes the inner stream alone; this object still needs CryptStream_Destroy.
    return Stream_CanClose(inner) && Stream_Close(inner);
}

const StreamOps kCryptStreamOps = {
    nullptr, SlotWrite, SlotRead, SlotSeek, SlotFlush, SlotTell, SlotGetSize, SlotIsOpen, SlotClose,
};

} // namespace

CryptStream *CryptStream_Create() {
    void *block = MEMORY_ALLOC(sizeof(CryptStream), MEMORY_ZERO);
    CryptStream *cs = new (block) CryptStream{};
    // Freed by CryptStream_Destroy, never by a reference count.
    Class_Construct(cs, CRYPTSTREAM_CLASS_ID, nullptr);
    Stream_Init(&cs->stream, cs, &kCryptStreamOps);
    cs->cipher = CryptSymmetric_Create();
    return cs;
}

bool CryptStream_Destroy(CryptStream **stream) {
    CHECK_POINTER(stream);
    CryptStream *cs = Checked(*stream);
    *stream = nullptr;
    // The cipher is a separate counted object, released while its pointer can still be read; the
    // destructor then frees the copy.
    Class_Release(&cs->cipher);
    cs->~CryptStream();
    MEMORY_FREE(cs);
    return true;
}

Stream *CryptStream_GetStream(CryptStream *stream) {
    // Points into this object, so it is valid until CryptStream_Destroy.
    return &Checked(stream)->stream;
}

bool CryptStream_SetStream(CryptStream *stream, Stream *inner) {
    return Stream_SetInner(&Checked(stream)->stream, inner);
}

bool CryptStream_SetCipher(CryptStream *stream, const CryptSymmetricInterface *table) {
    // Binding makes a fresh cipher context, so a key set earlier is lost and must be set again.
    return CryptSymmetric_SetInterface(Checked(stream)->cipher, table);
}

bool CryptStream_SetEncipherKey(CryptStream *stream, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                                int32_t vectorLength) {
    return CryptSymmetric_SetEncryptKey(Checked(stream)->cipher, key, keyLength, vector, vectorLength);
}

bool CryptStream_SetDecipherKey(CryptStream *stream, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                                int32_t vectorLength) {
    return CryptSymmetric_SetDecryptKey(Checked(stream)->cipher, key, keyLength, vector, vectorLength);
}
