// What the copy and clean-up tests share: a clock the test steps (for every module, the event queues among them),
// small builds made from file contents, a piece back end over a map of bodies that counts its calls and fails on
// request, and a pool of requests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "crypto/hash.h"
#include "support/fakeclock.h"
#include "support/storagetest.h"

namespace xjqtest {

// The stepped clock, read by pool threads too; starts far from 0 so that a resume time of 0 is in the past.
inline void UseTestClock(bool on) {
    static std::unique_ptr<FakeClock> clock;
    clock.reset();
    if (on)
        clock = std::make_unique<FakeClock>(1000.0);
}
inline double TestClock() {
    return FakeClock::Current().Now();
}
inline void StepClock(double seconds) {
    FakeClock::Current().Advance(seconds);
}

struct TestFile {
    std::string name;
    std::string bytes;
    int64_t pad = 0;
};

// Every piece of a build (padded, digests over the padding) in piece order.
inline std::vector<std::string> PaddedPieces(const std::vector<TestFile> &files, int32_t pieceSize) {
    std::string content;
    for (const TestFile &file : files)
        content += file.bytes + std::string((size_t)file.pad, '\0');
    std::vector<std::string> pieces;
    for (size_t at = 0; at < content.size(); at += (size_t)pieceSize)
        pieces.push_back(content.substr(at, (size_t)pieceSize));
    return pieces;
}

// The metafile document of the files, SHA1 digests over padded pieces.
inline std::string BuildDocument(const std::vector<TestFile> &files, int32_t pieceSize, const char *id = "build") {
    std::string list;
    for (const TestFile &file : files) {
        list += std::string(list.empty() ? "" : ", ") + "{\"name\": \"" + file.name +
                "\", \"size\": " + std::to_string(file.bytes.size()) + ", \"mtime\": 1600000000.5";
        if (file.pad > 0)
            list += ", \"pad\": " + std::to_string(file.pad);
        list += "}";
    }
    std::string digests;
    for (const std::string &piece : PaddedPieces(files, pieceSize)) {
        uint8_t digest[20];
        Hash_Compute(Hash_GetInterfaceByName("SHA1"), piece.data(), piece.size(), digest, sizeof digest);
        digests += std::string(digests.empty() ? "" : ", ") + "\"" +
                   Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
    }
    return std::string("{\"id\": \"") + id + "\", \"files\": [" + list +
           "], \"pieces\": {\"size\": " + std::to_string(pieceSize) +
           ", \"algorithm\": \"SHA1\", \"hashPadding\": true, \"digests\": [" + digests + "]}}";
}

inline MetaFile *LoadBuild(const std::vector<TestFile> &files, int32_t pieceSize, const char *id = "build") {
    MetaFile *metafile = MetaFile_Create();
    const std::string document = BuildDocument(files, pieceSize, id);
    EXPECT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << document;
    return metafile;
}

// A piece store in memory: bodies by digest, as a piece folder keeps them; file completions and erasures recorded by
// name. Reads, writes and erasures of a digest, and completions and erasures of a name, fail with queued error pairs.
struct MapStore {
    std::mutex lock;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::deque<std::pair<int32_t, int32_t>>> failures; // digest or name
    std::map<std::string, int> reads;                                        // by digest
    int writes = 0;
    std::vector<std::string> completed, erased;

    bool Fail(const std::string &key, std::pair<int32_t, int32_t> *error) {
        auto found = failures.find(key);
        if (found == failures.end() || found->second.empty())
            return false;
        *error = found->second.front();
        found->second.pop_front();
        return true;
    }
    int ReadsOf(const std::string &key) {
        std::lock_guard guard(lock);
        return reads[key];
    }
    std::vector<std::string> Completed() {
        std::lock_guard guard(lock);
        return completed;
    }
    int Reads() {
        std::lock_guard guard(lock);
        int total = 0;
        for (const auto &[key, count] : reads)
            total += count;
        return total;
    }
};

namespace mapstore {

inline MapStore *Of(void *instance) {
    return static_cast<MapStore *>(instance);
}
inline std::string Key(const MetaFile *metafile, int32_t index) {
    return PieceList_GetDigestText(MetaFile_GetPieceList(metafile), index);
}
inline void *Create() {
    return new MapStore;
}
inline void Destroy(void **instance) {
    delete Of(*instance);
    *instance = nullptr;
}
inline void Attach(void *, Storage *, StorageMessageFunction) {}
inline bool Configure(void *, Storage *storage, Dictionary *, Dictionary *, uint32_t *) {
    Storage_SetIdentity(storage, "map");
    return true;
}
inline void Stop(void *, Storage *) {}
inline void Status(void *, Storage *, Dictionary *) {}
inline void Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    MapStore *store = Of(instance);
    const std::string key = Key(StorageRequest_GetMetaFile(request), member->PieceIndex);
    std::string body;
    std::pair<int32_t, int32_t> error{0, 0};
    {
        std::lock_guard guard(store->lock);
        store->reads[key]++;
        auto found = store->bodies.find(key);
        if (!store->Fail(key, &error) && found == store->bodies.end())
            error = {WebError_OS, 2};
        else if (error.first == 0)
            body = found->second;
    }
    if (error.first != 0)
        return StorageOperations_Complete(operation, error.first, error.second);
    if ((int64_t)body.size() > StorageRequest_GetCapacity(request) - member->PaddedOffset)
        return StorageOperations_Complete(operation, WebError_SizeLimit, 0);
    uint8_t *bytes = StorageRequest_GetBuffer(request, member->PaddedOffset);
    memcpy(bytes, body.data(), body.size());
    StorageRequest_ReleaseBuffer(request, &bytes);
    StorageRequest_AddLength(request, (int32_t)body.size());
    StorageOperations_Complete(operation, 0, 0);
}
inline void Write(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    MapStore *store = Of(instance);
    const bool padded = StorageRequest_HasFlag(request, STORAGE_FLAG_PAD);
    std::vector<PieceMember> &members = StorageRequest_GetMembers(request);
    int32_t length = 0;
    for (size_t i = (size_t)(member - members.data()); i < members.size(); i++) {
        length += members[i].Length + (padded ? members[i].Padding : 0);
        if (members[i].LastOfPiece)
            break;
    }
    uint8_t *bytes = StorageRequest_GetBuffer(request, padded ? member->PaddedOffset : member->CompactOffset);
    const std::string body(reinterpret_cast<char *>(bytes), (size_t)length);
    StorageRequest_ReleaseBuffer(request, &bytes);
    const std::string key = Key(StorageRequest_GetMetaFile(request), member->PieceIndex);
    std::pair<int32_t, int32_t> error{0, 0};
    {
        std::lock_guard guard(store->lock);
        if (!store->Fail(key + "/write", &error)) {
            store->bodies[key] = body;
            store->writes++;
        }
    }
    // Completed outside the lock: the owner may destroy the store as soon as it sees the completion.
    StorageOperations_Complete(operation, error.first, error.second);
}
inline void ErasePiece(void *instance, const MetaFile *metafile, int32_t index, StorageOperations *operation) {
    MapStore *store = Of(instance);
    const std::string key = Key(metafile, index);
    std::pair<int32_t, int32_t> error{0, 0};
    {
        std::lock_guard guard(store->lock);
        if (!store->Fail(key + "/erase", &error)) {
            store->bodies.erase(key);
            store->erased.push_back(key);
        }
    }
    StorageOperations_Complete(operation, error.first, error.second);
}
inline void FileStep(void *instance, const FileListMember *file, StorageOperations *operation,
                     std::vector<std::string> MapStore::*list) {
    MapStore *store = Of(instance);
    std::pair<int32_t, int32_t> error{0, 0};
    {
        std::lock_guard guard(store->lock);
        if (!store->Fail(file->Name, &error))
            (store->*list).push_back(file->Name);
    }
    StorageOperations_Complete(operation, error.first, error.second);
}
inline void EraseFile(void *instance, const FileListMember *file, StorageOperations *operation) {
    FileStep(instance, file, operation, &MapStore::erased);
}
inline void CompleteFile(void *instance, const FileListMember *file, StorageOperations *operation) {
    FileStep(instance, file, operation, &MapStore::completed);
}

} // namespace mapstore

// The same functions as a piece kind ("filePiece") and as a file kind ("file"), so that the clean-up sees both modes.
inline BackendOps MapOps(const char *name) {
    return {name,
            mapstore::Create,
            mapstore::Destroy,
            mapstore::Attach,
            mapstore::Configure,
            mapstore::Stop,
            nullptr,
            mapstore::Status,
            mapstore::Read,
            mapstore::Write,
            mapstore::ErasePiece,
            mapstore::EraseFile,
            mapstore::CompleteFile};
}
inline const BackendOps *MapPieceOps() {
    static const BackendOps ops = MapOps("MapPieces");
    return &ops;
}
inline const BackendOps *MapFileOps() {
    static const BackendOps ops = MapOps("MapFiles");
    return &ops;
}

// The storage modules on the stepped clock, with the map back ends as the "filePiece" and "file" kinds.
inline void StartMapStorageModules() {
    StartFileStorageModules();
    UseTestClock(true);
    Storage_RegisterBackendOps(StorageKind::FilePiece, MapPieceOps());
    Storage_RegisterBackendOps(StorageKind::File, MapFileOps());
}

inline void StopMapStorageModules() {
    UseTestClock(false);
    StopFileStorageModules();
}

inline MapStore *StoreOf(Storage *storage) {
    return mapstore::Of(Storage_GetBackend(storage));
}

// Opens a map storage of the kind ("filePiece" or "file") with the connection flags.
inline bool OpenMapStorage(StorageConnection *connection, const char *type, int64_t flags) {
    return connection->Open(nullptr, nullptr, [&](Dictionary *dictionary) {
        Dictionary_SetStringByKey(dictionary, "type", type);
        Dictionary_SetInt64ByKey(dictionary, "flags", flags);
    });
}

// Requests handed out and taken back by the copy.
struct RequestPool {
    explicit RequestPool(int count) {
        for (int i = 0; i < count; i++)
            free.push_back(StorageRequest_Create());
        all = free;
    }
    ~RequestPool() {
        for (StorageRequest *request : all)
            StorageRequest_Free(&request);
    }
    StorageRequest *Take() {
        asked++;
        if (free.empty())
            return nullptr;
        StorageRequest *request = free.back();
        free.pop_back();
        return request;
    }
    void Give(StorageRequest **request) {
        free.push_back(*request);
        *request = nullptr;
    }
    std::vector<StorageRequest *> all, free;
    int asked = 0;
};

} // namespace xjqtest
