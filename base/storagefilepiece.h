// The file-piece back end of a storage connection: every piece is one file under an output folder, named by the
// piece name template ("storage.pieceFormat") expanded with the piece's digest. Each read and write moves one whole
// piece through a handle of its own; pieces are erased one at a time; files are neither erased nor completed here.
// A piece path that would leave the output folder fails with (964, 5); a piece written again is cut to its new
// length.
#pragma once

#include "base/storage.h"

constexpr uint32_t STORAGEFILEPIECE_CLASS_ID = 0xa9570f49;

// The operations table of the "filePiece" kind.
const BackendOps *StorageFilePiece_GetOps();
