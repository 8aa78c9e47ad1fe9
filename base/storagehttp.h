// The HTTP back end of a storage connection ("http"): each member of a piece is fetched as a byte range of its file
// under a base URL through a pooled web request on the main thread; the back end itself runs on the thread that
// created it. It only reads; writing, erasing and completing answer 501.
#pragma once

#include "base/storage.h"

constexpr uint32_t STORAGEHTTP_CLASS_ID = 0xe2d0bae3;
constexpr uint32_t STORAGEWEBREQUEST_CLASS_ID = 0x5f3b4c0a;
constexpr uint32_t STORAGEHTTPCALLBACKEVENT_CLASS_ID = 0xb044db71;
constexpr uint32_t STORAGEHTTPREQUESTEVENT_CLASS_ID = 0x477a3a1f;

// The operations table of the "http" kind.
const BackendOps *StorageHTTP_GetOps();
// Seconds without a byte after which a transfer of either web kind ("http", "httpPiece") ends as a time-out (994,
// 28) for the owner's error policy; 0: the web request's default. A storage of another kind is left alone.
void StorageWeb_SetSilenceLimit(Storage *storage, uint32_t seconds);
