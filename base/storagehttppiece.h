// The HTTP piece back end of a storage connection ("httpPiece"): each piece is one URL named by the piece name
// template, or by the delta name template when the request allows a delta and the installed build is known; the
// body goes into the request buffer as sent. The transfers run as in the HTTP back end.
#pragma once

#include "base/storage.h"

constexpr uint32_t STORAGEHTTPPIECE_CLASS_ID = 0x89f85c85;
constexpr uint32_t STORAGEHTTPPIECEREQUEST_CLASS_ID = 0x6ad6d98d;
constexpr uint32_t STORAGEHTTPPIECECALLBACKEVENT_CLASS_ID = 0xbae2a391;
constexpr uint32_t STORAGEHTTPPIECEREQUESTEVENT_CLASS_ID = 0x5f24f5d1;

// The operations table of the "httpPiece" kind (and of any type that names no other kind).
const BackendOps *StorageHTTPPiece_GetOps();
