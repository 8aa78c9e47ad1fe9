// tsan
// The file back end in temporary folders: partial files while pieces arrive, completion (size, name, time, the
// read-only bit) and its second run that touches nothing, links, writes below a link that leads out of the tree,
// self-update's moving aside, the ignore list and folder collapse, names that would leave the output folder, and
// reads back through the read path. The whole suite runs again as the user nobody when started as root.
#include "base/storagefile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/asyncfile.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/thread.h"
#include "crypto/hash.h"
#include "support/smalldisk.h"
#include "support/storagetest.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kPieceSize = 1024;
constexpr const char *kAsNobody = "XJQ_STORAGEFILE_AS_NOBODY";

struct Entry {
    std::string name;
    std::string data;
    double mtime = 0;
    int attr = -1; // -1: no "attr"
    std::string link;
};

// A metafile over the entries laid out back to back in 1024-byte pieces, the last one padded to a whole piece,
// digests over the padded pieces.
std::string MetaFileText(const std::vector<Entry> &entries, std::string *content) {
    std::string files;
    size_t total = 0;
    for (const Entry &entry : entries)
        total += entry.data.size();
    const size_t pad = (kPieceSize - total % kPieceSize) % kPieceSize;
    for (const Entry &entry : entries) {
        content->append(entry.data);
        files += files.empty() ? "" : ",";
        files += "{\"name\": \"" + entry.name + "\", \"size\": " + std::to_string(entry.data.size());
        if (&entry == &entries.back() && pad > 0) {
            files += ", \"pad\": " + std::to_string(pad);
            content->append(pad, '\0');
        }
        if (entry.mtime != 0) {
            char text[64];
            snprintf(text, sizeof text, "%.7f", entry.mtime);
            files += std::string(", \"mtime\": ") + text;
        }
        if (entry.attr >= 0)
            files += ", \"attr\": " + std::to_string(entry.attr);
        if (!entry.link.empty())
            files += ", \"link\": \"" + entry.link + "\"";
        files += "}";
    }
    std::string digests;
    const HashInterface *sha1 = Hash_GetInterfaceByName("SHA1");
    for (size_t at = 0; at < content->size(); at += kPieceSize) {
        const std::string piece = content->substr(at, kPieceSize);
        uint8_t digest[20];
        Hash_Compute(sha1, piece.data(), piece.size(), digest, sizeof digest);
        digests += digests.empty() ? "\"" : ", \"";
        digests += Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
    }
    return "{\"id\": \"build\", \"files\": [" + files + "], \"pieces\": {\"size\": " + std::to_string(kPieceSize) +
           ", \"algorithm\": \"SHA1\", \"hashPadding\": true, \"digests\": [" + digests + "]}}";
}

std::string Bytes(size_t length, char seed) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; i++)
        data[i] = (char)(seed + i * 7 + i / 13);
    return data;
}

using Result = xjqtest::StorageResult;
constexpr auto OnDone = xjqtest::OnStorageDone;

using Messages = xjqtest::StorageMessages;

struct stat Stat(const fs::path &path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

class FileStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartFileStorageModules();
        Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
        out = folder / "out";
        lock = folder / "lock";
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
        Dictionary_SetStringByPath(global, "storage.lockDirectory", (lock.string() + "/").c_str());
        Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
        Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
        Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
    }
    void TearDown() override {
        connection.Close();
        MetaFile_Destroy(&metafile);
        Dictionary_Release(&global);
        xjqtest::StopFileStorageModules();
    }

    void Load(const std::vector<Entry> &entries, bool allowOutsideLinks = false) {
        MetaFile_Destroy(&metafile);
        content.clear();
        const std::string text = MetaFileText(entries, &content);
        metafile = MetaFile_Create();
        MetaFile_SetAllowOutsideLinks(metafile, allowOutsideLinks);
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size())) << text;
    }

    // A new storage (and so a new back end that remembers no completions) over the output folder.
    bool OpenStorage(const std::function<void(Dictionary *)> &adjust = nullptr) {
        const bool ok = connection.Open(global, &messages, [&](Dictionary *settings) {
            Dictionary_SetStringByKey(settings, "type", "file");
            Dictionary_SetStringByKey(settings, "path", out.c_str());
            if (adjust)
                adjust(settings);
        });
        result = connection.result;
        return ok;
    }
    template <typename Condition> void Wait(Condition condition) { xjqtest::RunUntil(condition); }

    // Writes the piece's bytes through the storage; the result pair.
    Result Put(int32_t index) {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_SetMetaFile(request, metafile);
        Result done;
        if (!StorageRequest_AddPiece(request, index) || !StorageRequest_AllocateBuffer(request)) {
            ADD_FAILURE() << "piece " << index;
            StorageRequest_Free(&request);
            return done;
        }
        const std::string piece = content.substr((size_t)index * kPieceSize, kPieceSize);
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        memcpy(bytes, piece.data(), piece.size());
        StorageRequest_ReleaseBuffer(request, &bytes);
        StorageRequest_SetLength(request, (int32_t)piece.size());
        StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
        Storage_Put(&storage, request, &done, OnDone);
        Wait([&] { return done.done; });
        StorageRequest_Free(&request);
        return done;
    }
    void PutAll() {
        const int32_t count = MetaFile_GetPieceList(metafile)->Count;
        for (int32_t i = 0; i < count; i++)
            EXPECT_EQ(Put(i).error, 0) << i;
    }
    // Reads the piece back through the read path; the result pair and the bytes.
    Result Get(int32_t index, std::string *bytesOut) {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_SetMetaFile(request, metafile);
        Result done;
        EXPECT_TRUE(StorageRequest_AddPiece(request, index) && StorageRequest_AllocateBuffer(request));
        Storage_Get(&storage, request, nullptr, &done, OnDone);
        Wait([&] { return done.done; });
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        bytesOut->assign((const char *)bytes, (size_t)StorageRequest_GetLength(request));
        StorageRequest_ReleaseBuffer(request, &bytes);
        StorageRequest_Free(&request);
        return done;
    }
    const FileListMember *File(const char *name) {
        const FileListMember *file = FileList_FindByName(MetaFile_GetFiles(metafile), name);
        EXPECT_NE(file, nullptr) << name;
        return file;
    }
    Result Complete(const char *name) {
        Result done;
        Storage_FileComplete(&storage, File(name), &done, OnDone);
        Wait([&] { return done.done; });
        return done;
    }
    Result Erase(const char *name) {
        Result done;
        Storage_FileErase(&storage, File(name), &done, OnDone);
        Wait([&] { return done.done; });
        return done;
    }

    xjqtest::TempFolder folder{"storagefile-"};
    fs::path out, lock;
    Dictionary *global = nullptr;
    MetaFile *metafile = nullptr;
    std::string content;
    xjqtest::StorageConnection connection;
    Storage &storage = connection.storage;
    uint32_t result = 0;
    Messages messages;
};

TEST_F(FileStorageTest, PiecesArriveAsPartialFilesAndCompletionGivesTheFinalForm) {
    const double mtime = 1600000000.1234567;
    Load({{"dir/big", Bytes(2500, 'a'), mtime, 1},
          {"small", Bytes(100, 'b'), mtime, 0},
          {"empty", "", mtime, -1},
          {"hidden", Bytes(300, 'c'), mtime, 0x06}});
    ASSERT_TRUE(OpenStorage());
    EXPECT_EQ(result & 1, 1u); // nothing there yet

    EXPECT_EQ(Put(0).error, 0);
    EXPECT_TRUE(fs::exists(out / "dir/big.vexelpartial"));
    EXPECT_FALSE(fs::exists(out / "dir/big"));
    // A file of one piece is finished by its own write.
    EXPECT_EQ(Put(2).error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "small"), Bytes(100, 'b'));
    EXPECT_EQ(Put(1).error, 0);
    EXPECT_FALSE(fs::exists(out / "dir/big"));
    for (const char *name : {"dir/big", "small", "empty", "hidden"})
        EXPECT_EQ(Complete(name).error, 0) << name;

    EXPECT_EQ(xjqtest::ReadText(out / "dir/big"), Bytes(2500, 'a'));
    EXPECT_FALSE(fs::exists(out / "dir/big.vexelpartial"));
    EXPECT_TRUE(fs::exists(out / "empty"));
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    const struct stat big = Stat(out / "dir/big");
    EXPECT_EQ(big.st_mtim.tv_sec, 1600000000);
    EXPECT_NEAR(big.st_mtim.tv_nsec, 123456700, 100);
    EXPECT_EQ(big.st_mode & S_IWUSR, 0u);
    EXPECT_NE(Stat(out / "small").st_mode & S_IWUSR, 0u);

    // A new back end finds every file right (0x02 and 0x04 have no counterpart here) and changes nothing.
    std::vector<struct stat> before;
    for (const char *name : {"dir/big", "small", "empty", "hidden"})
        before.push_back(Stat(out / name));
    ASSERT_TRUE(OpenStorage());
    EXPECT_EQ(result & 1, 0u);
    for (const char *name : {"dir/big", "small", "empty", "hidden"})
        EXPECT_EQ(Complete(name).error, 0) << name;
    size_t i = 0;
    for (const char *name : {"dir/big", "small", "empty", "hidden"}) {
        const struct stat after = Stat(out / name);
        EXPECT_EQ(after.st_ino, before[i].st_ino) << name;
        EXPECT_EQ(after.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec) << name;
        EXPECT_EQ(after.st_ctim.tv_sec, before[i].st_ctim.tv_sec) << name;
        i++;
    }
    std::string bytes;
    EXPECT_EQ(Get(0, &bytes).error, 0);
    EXPECT_EQ(bytes, content.substr(0, kPieceSize));
}

TEST_F(FileStorageTest, CommitCoversTheOutputFolderAndRefusesOtherStorages) {
    Load({{"dir/a", Bytes(1500, 'a'), 0, -1}});
    ASSERT_TRUE(OpenStorage());
    int32_t error = -1;
    // Nothing written yet, so no output folder: nothing to commit.
    EXPECT_TRUE(StorageFile_Commit(&storage, &error));
    EXPECT_EQ(error, 0);
    PutAll();
    // The written file under its partial name, then completed, then erased with its folder: each state commits.
    error = -1;
    EXPECT_TRUE(StorageFile_Commit(&storage, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Complete("dir/a").error, 0);
    error = -1;
    EXPECT_TRUE(StorageFile_Commit(&storage, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "dir/a"), Bytes(1500, 'a'));
    EXPECT_EQ(Erase("dir/a").error, 0);
    EXPECT_FALSE(fs::exists(out / "dir"));
    error = -1;
    EXPECT_TRUE(StorageFile_Commit(&storage, &error));
    EXPECT_EQ(error, 0);

    Storage other;
    Storage_Init(&other);
    EXPECT_FALSE(StorageFile_Commit(&other, &error));
    EXPECT_EQ(error, 87);
    Storage_Destroy(&other);
}

TEST_F(FileStorageTest, CompletionCutsAStaleTailAndSkipsFilesWithoutData) {
    Load({{"a", Bytes(1500, 'a'), 0, -1}, {"b", Bytes(600, 'b'), 0, -1}});
    ASSERT_TRUE(OpenStorage());
    // A partial file from an earlier, longer build.
    fs::create_directories(out);
    xjqtest::WriteText(out / "a.vexelpartial", Bytes(1500, 'a') + "stale tail");
    EXPECT_EQ(Complete("a").error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "a"), Bytes(1500, 'a'));
    // Neither final nor partial: nothing to complete yet, and no empty file appears.
    EXPECT_EQ(Complete("b").error, 0);
    EXPECT_FALSE(fs::exists(out / "b"));
    EXPECT_FALSE(fs::exists(out / "b.vexelpartial"));
}

// An installed file stays whole under its name while the new one is written beside it, as a copy of it under the
// partial name, and the completion renames the new file over it.
TEST_F(FileStorageTest, AnInstalledFileStaysWholeUnderItsNameUntilItsReplacementIsComplete) {
    Load({{"a", Bytes(2000, 'a'), 0, 1}});
    fs::create_directories(out);
    xjqtest::WriteText(out / "a", Bytes(2000, 'z'));
    fs::permissions(out / "a", fs::perms::owner_read | fs::perms::group_read);
    const ino_t inode = Stat(out / "a").st_ino;
    ASSERT_TRUE(OpenStorage());
    EXPECT_EQ(Put(0).error, 0);
    EXPECT_EQ(Stat(out / "a").st_ino, inode);
    EXPECT_EQ(xjqtest::ReadText(out / "a"), Bytes(2000, 'z'));
    // The copy holds the installed bytes that no piece has replaced yet.
    EXPECT_EQ(xjqtest::ReadText(out / "a.vexelpartial"),
              Bytes(2000, 'a').substr(0, 1024) + Bytes(2000, 'z').substr(1024));
    EXPECT_EQ(Put(1).error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "a"), Bytes(2000, 'z'));
    EXPECT_EQ(Complete("a").error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "a"), Bytes(2000, 'a'));
    EXPECT_NE(Stat(out / "a").st_ino, inode);
    EXPECT_EQ(Stat(out / "a").st_mode & S_IWUSR, 0u);
    EXPECT_FALSE(fs::exists(out / "a.vexelpartial"));
}

// Names and bytes of each regular file under the folder.
std::map<std::string, std::string> Tree(const fs::path &root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = xjqtest::ReadText(entry.path());
    return files;
}

// An update between two builds of the same names (one file changed, one the same, one cut short, one grown, one
// new, pieces across file ends) stopped after each of its steps in turn, every piece written and every file
// completed: every installed file is still there, whole in the one build or the other, and never missing or mixed;
// the files of the new build under way sit beside them under their partial names. A read of the installed build sees
// the installed file. The next run resumes the partial files and ends with exactly the new build.
TEST_F(FileStorageTest, AnUpdateStoppedAfterAnyStepLeavesEveryFileWholeInOneBuildOrTheOther) {
    const std::vector<Entry> build1 = {{"a", Bytes(2500, 'a'), 0, -1},
                                       {"dir/b", Bytes(700, 'b'), 0, -1},
                                       {"c", Bytes(3000, 'c'), 0, -1},
                                       {"d", Bytes(1500, 'd'), 0, -1}};
    const std::vector<Entry> build2 = {{"a", Bytes(2500, 'A'), 0, -1},
                                       {"dir/b", Bytes(700, 'b'), 0, -1},
                                       {"c", Bytes(2000, 'C'), 0, -1},
                                       {"d", Bytes(2600, 'D'), 0, -1},
                                       {"e", Bytes(900, 'E'), 0, -1}};
    std::map<std::string, std::string> old, wanted;
    for (const Entry &entry : build1)
        old[entry.name] = entry.data;
    for (const Entry &entry : build2)
        wanted[entry.name] = entry.data;
    std::string oldContent;
    MetaFile *installed = MetaFile_Create();
    const std::string text = MetaFileText(build1, &oldContent);
    ASSERT_TRUE(MetaFile_LoadBuffer(installed, text.data(), (int64_t)text.size()));
    Load(build2);
    const int32_t pieces = MetaFile_GetPieceList(metafile)->Count;
    // The update's steps: each piece written, then each file completed.
    const int32_t steps = pieces + (int32_t)build2.size();
    auto step = [&](int32_t index) {
        if (index < pieces)
            return Put(index).error;
        return Complete(build2[(size_t)(index - pieces)].name.c_str()).error;
    };
    for (int32_t stop = 0; stop <= steps; stop++) {
        SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(steps) + " steps");
        fs::remove_all(out);
        fs::create_directories(out / "dir");
        for (const Entry &entry : build1)
            xjqtest::WriteText(out / entry.name, entry.data);
        ASSERT_TRUE(OpenStorage());
        StorageFile_SetInstalledBuild(&storage, installed);
        for (int32_t i = 0; i < stop; i++)
            ASSERT_EQ(step(i), 0) << i;
        // Reads of the installed build's pieces give its bytes wherever its files are not replaced yet.
        for (int32_t piece = 0; piece < MetaFile_GetPieceList(installed)->Count; piece++) {
            std::string bytes;
            StorageRequest *request = StorageRequest_Create();
            StorageRequest_SetMetaFile(request, installed);
            ASSERT_TRUE(StorageRequest_AddPiece(request, piece) && StorageRequest_AllocateBuffer(request));
            Result done;
            Storage_Get(&storage, request, nullptr, &done, OnDone);
            Wait([&] { return done.done; });
            bool replaced = false;
            for (const PieceMember &member : StorageRequest_GetMembers(request))
                replaced |= xjqtest::ReadText(out / member.File->Name) != old[member.File->Name];
            uint8_t *held = StorageRequest_GetBuffer(request, 0);
            bytes.assign((const char *)held, (size_t)StorageRequest_GetLength(request));
            StorageRequest_ReleaseBuffer(request, &held);
            StorageRequest_Free(&request);
            if (!replaced) {
                EXPECT_EQ(done.error, 0) << piece;
                EXPECT_TRUE(bytes == oldContent.substr((size_t)piece * kPieceSize, kPieceSize)) << "piece " << piece;
            }
        }
        connection.Close(); // the run ends here
        for (const auto &[name, data] : Tree(out)) {
            if (name.ends_with(".vexelpartial")) {
                EXPECT_EQ(wanted.count(name.substr(0, name.size() - 13)), 1u) << name;
                continue;
            }
            const bool first = old.count(name) != 0 && data == old[name];
            const bool second = wanted.count(name) != 0 && data == wanted[name];
            EXPECT_TRUE(first || second) << name << " is of neither build";
        }
        for (const auto &[name, data] : old)
            EXPECT_TRUE(fs::exists(out / name)) << name << " is missing";

        // The next run: every step again, as the copy would after its checks.
        ASSERT_TRUE(OpenStorage());
        for (int32_t i = 0; i < steps; i++)
            ASSERT_EQ(step(i), 0) << i;
        connection.Close();
        EXPECT_EQ(Tree(out), wanted);
    }
    MetaFile_Destroy(&installed);
}

// An installed file that cannot be copied to its partial name for want of room fails the write with the full disk's
// error and stays whole under its name, with nothing left beside it; the size it wanted is known, and with room
// again the same write goes on.
TEST_F(FileStorageTest, AnInstalledFileThatCannotBeCopiedForWantOfRoomStaysWhole) {
    xjqtest::SmallDisk disk(out, "64k");
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
    Load({{"big", Bytes(40000, 'B'), 0, -1}});
    xjqtest::WriteText(out / "big", Bytes(40000, 'b'));
    ASSERT_TRUE(OpenStorage());
    const Result full = Put(3);
    EXPECT_EQ(full.error, 964);
    EXPECT_EQ(full.detail, 112);
    EXPECT_EQ(StorageFile_GetCopyWanted(&storage), 40000);
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"big", Bytes(40000, 'b')}}));
    {
        std::lock_guard guard(messages.mutex);
        EXPECT_EQ(std::count(messages.lines.begin(), messages.lines.end(),
                             "Failed to copy the installed file (" + (out / "big").string() + ") (112)"),
                  1);
    }
    ASSERT_EQ(system(("mount -o remount,size=1m '" + out.string() + "'").c_str()), 0);
    EXPECT_EQ(Put(3).error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "big"), Bytes(40000, 'b'));
    PutAll();
    EXPECT_EQ(Complete("big").error, 0);
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"big", Bytes(40000, 'B')}}));
    connection.Close(); // before the small disk goes
}

// A file leaves the table of open files only once its descriptor is closed, so that the next open of the same file
// by another request of this process is not refused by the old descriptor's share locks. Each close is met at once,
// on the releasing thread, by an open that shares nothing (as a writer's does): the write handle that the completion
// check closes, the completion's own handle, and a read handle.
TEST_F(FileStorageTest, AFileLeavesTheOpenTableOnlyOnceItsDescriptorIsClosed) {
    struct Closes {
        std::mutex lock;
        std::vector<std::string> names;
        std::vector<std::string> refused; // name (system error)
        ~Closes() { StorageFile_SetForgetHookForTesting(nullptr, nullptr); }
    } closes;
    StorageFile_SetForgetHookForTesting(
        [](void *user, const char *path) {
            int fd = Platform_OpenFileDescriptor(path, FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_READ_WRITE,
                                                 FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
            const uint32_t error = fd < 0 ? Platform_GetLastError() : 0;
            Platform_CloseFileDescriptor(&fd);
            auto *seen = static_cast<Closes *>(user);
            const std::string name = fs::path(path).filename().string();
            std::lock_guard guard(seen->lock);
            seen->names.push_back(name);
            if (error != 0)
                seen->refused.push_back(name + " (" + std::to_string(error) + ")");
        },
        &closes);
    Load({{"a", Bytes(2500, 'a'), 0, -1}});
    ASSERT_TRUE(OpenStorage());
    PutAll();
    EXPECT_EQ(Complete("a").error, 0);
    std::string bytes;
    EXPECT_EQ(Get(1, &bytes).error, 0);
    EXPECT_EQ(bytes, content.substr(kPieceSize, kPieceSize));
    std::lock_guard guard(closes.lock);
    EXPECT_EQ(closes.names, (std::vector<std::string>{"a.vexelpartial", "a", "a"}));
    EXPECT_EQ(closes.refused, std::vector<std::string>{});
}

TEST_F(FileStorageTest, LinksAreCreatedKeptAndReplaceWhatStandsInTheirPlace) {
    // The folder link leaves the tree, which this machine allows here.
    Load({{"target.txt", Bytes(10, 't'), 0, -1},
          {"kept", "", 0, 0x08, "target.txt"},
          {"over-file", "", 0, 0x08, "target.txt"},
          {"over-folder", "", 0, 0x08, "sub"},
          {"folder-link", "", 0, 0x08 | 0x20, "/"}},
         true);
    fs::create_directories(out / "over-folder/inner");
    xjqtest::WriteText(out / "over-folder/inner/x", "x");
    xjqtest::WriteText(out / "over-file", "old");
    fs::create_symlink("target.txt", out / "kept");
    const ino_t kept = Stat(out / "kept").st_ino;
    ASSERT_TRUE(OpenStorage());
    for (const char *name : {"kept", "over-file", "over-folder", "folder-link"})
        EXPECT_EQ(Complete(name).error, 0) << name;
    EXPECT_EQ(Stat(out / "kept").st_ino, kept);
    EXPECT_EQ(fs::read_symlink(out / "over-file"), "target.txt");
    EXPECT_EQ(fs::read_symlink(out / "over-folder"), "sub");
    EXPECT_EQ(fs::read_symlink(out / "folder-link"), "/");
    // The commit syncs the folder that holds each link, never the link itself (a link is not opened to sync).
    int32_t error = -1;
    EXPECT_TRUE(StorageFile_Commit(&storage, &error));
    EXPECT_EQ(error, 0);
    // A link pointing elsewhere is replaced.
    fs::remove(out / "kept");
    fs::create_symlink("elsewhere", out / "kept");
    ASSERT_TRUE(OpenStorage());
    EXPECT_EQ(Complete("kept").error, 0);
    EXPECT_EQ(fs::read_symlink(out / "kept"), "target.txt");
}

TEST_F(FileStorageTest, AWriteBelowALinkOutOfTheTreeRemovesTheLinkFirst) {
    Load({{"sub/file", Bytes(100, 'f'), 0, -1}, {"sub/other", Bytes(100, 'o'), 0, -1}});
    const fs::path sentinel = folder / "sentinel";
    fs::create_directories(sentinel);
    fs::create_directories(out);
    fs::create_symlink(sentinel, out / "sub");
    ASSERT_TRUE(OpenStorage());
    // Erasing through the link would reach outside: nothing happens there.
    xjqtest::WriteText(sentinel / "other", "outside");
    EXPECT_EQ(Erase("sub/other").error, 0);
    EXPECT_EQ(xjqtest::ReadText(sentinel / "other"), "outside");
    PutAll();
    EXPECT_FALSE(fs::is_symlink(out / "sub"));
    EXPECT_EQ(xjqtest::ReadText(out / "sub/file"), Bytes(100, 'f'));
    EXPECT_EQ(xjqtest::ReadText(sentinel / "other"), "outside");
    EXPECT_FALSE(fs::exists(sentinel / "file"));
}

TEST_F(FileStorageTest, SelfUpdateMovesAnExistingFileIntoTheLockFolder) {
    Load({{"app", Bytes(300, 'n'), 0, -1}, {"old", Bytes(10, 'o'), 0, -1}});
    fs::create_directories(out);
    xjqtest::WriteText(out / "app", "running program");
    xjqtest::WriteText(out / "old", "old");
    ASSERT_TRUE(OpenStorage([](Dictionary *settings) { Dictionary_SetBooleanByKey(settings, "selfUpdate", true); }));
    EXPECT_EQ(Put(0).error, 0);
    EXPECT_EQ(xjqtest::ReadText(out / "app"), Bytes(300, 'n'));
    EXPECT_EQ(Erase("old").error, 0);
    EXPECT_FALSE(fs::exists(out / "old"));
    std::vector<std::string> moved;
    for (const auto &entry : fs::directory_iterator(lock)) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        moved.push_back(xjqtest::ReadText(entry.path()));
    }
    // The piece also rewrote "old" (moving the installed one aside), and the erase moved the new one.
    std::sort(moved.begin(), moved.end());
    std::vector<std::string> expected{"old", "running program", Bytes(10, 'o')};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(moved, expected);
}

TEST_F(FileStorageTest, ErasingKeepsIgnoredNamesAndCollapsesEmptiedFoldersUpToTheOutputFolder) {
    Load({{"keep", Bytes(10, 'k'), 0, -1},
          {"a/b/c", Bytes(10, 'c'), 0, -1},
          {"a/d", Bytes(10, 'd'), 0, -1},
          {"partial", Bytes(2000, 'p'), 0, -1}});
    const fs::path ignore = folder / "ignore.json";
    xjqtest::WriteText(ignore, "[\"keep\", 5, {\"x\": \"a/d\"}, [\"a/d\"]]");
    xjqtest::WriteText(folder / "beside", "stays");
    ASSERT_TRUE(
        OpenStorage([&](Dictionary *settings) { Dictionary_SetStringByKey(settings, "ignore", ignore.c_str()); }));
    PutAll();
    for (const char *name : {"keep", "a/b/c", "a/d"})
        EXPECT_EQ(Complete(name).error, 0);
    EXPECT_TRUE(fs::exists(out / "partial.vexelpartial"));

    EXPECT_EQ(Erase("keep").error, 0);
    EXPECT_EQ(Erase("partial").error, 0); // a partial file waits for the next run
    EXPECT_EQ(Erase("a/b/c").error, 0);
    EXPECT_FALSE(fs::exists(out / "a/b"));
    EXPECT_TRUE(fs::exists(out / "a/d"));
    EXPECT_TRUE(fs::exists(out / "keep"));
    EXPECT_TRUE(fs::exists(out / "partial.vexelpartial"));
    fs::remove(out / "keep");
    fs::remove(out / "partial.vexelpartial");
    EXPECT_EQ(Erase("a/d").error, 0);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(xjqtest::ReadText(folder / "beside"), "stays");
}

// The metafile reader refuses such names already; the back end holds the line on its own as well.
TEST_F(FileStorageTest, NamesThatLeaveTheOutputFolderAreRefused) {
    Load({{"a", "x", 0, -1}});
    ASSERT_TRUE(OpenStorage());
    FileListMember escape;
    escape.Name = "../escape";
    FileListMember link = escape;
    link.Name = "x/../../escape2";
    link.Attr = 0x08;
    link.HasAttr = true;
    link.Link = "/etc";
    for (const FileListMember *file : {&escape, &link}) {
        Result done;
        Storage_FileComplete(&storage, file, &done, OnDone);
        Wait([&] { return done.done; });
        EXPECT_EQ(done.error, 964) << file->Name;
        EXPECT_EQ(done.detail, 5) << file->Name;
    }
    xjqtest::WriteText(folder / "escape", "outside");
    Result erased;
    Storage_FileErase(&storage, &escape, &erased, OnDone);
    Wait([&] { return erased.done; });
    EXPECT_EQ(erased.error, 964);
    EXPECT_EQ(xjqtest::ReadText(folder / "escape"), "outside");
    EXPECT_FALSE(fs::exists(folder / "escape.vexelpartial"));
    EXPECT_FALSE(fs::exists(folder / "escape2"));
}

TEST_F(FileStorageTest, ReadsUsePartialFilesAndAMissingFileIsAnOsError) {
    Load({{"a", Bytes(1024, 'a'), 0, -1}, {"b", Bytes(1024, 'b'), 0, -1}});
    ASSERT_TRUE(OpenStorage());
    fs::create_directories(out);
    xjqtest::WriteText(out / "a.vexelpartial", Bytes(1024, 'a'));
    std::string bytes;
    EXPECT_EQ(Get(0, &bytes).error, 0);
    EXPECT_EQ(bytes, Bytes(1024, 'a'));
    const Result missing = Get(1, &bytes);
    EXPECT_EQ(missing.error, 964);
    EXPECT_EQ(missing.detail, 2);
}

TEST_F(FileStorageTest, ConfigurationNeedsItsKeysAndReportsAnEmptyOutputFolder) {
    Load({{"a", "x", 0, -1}});
    fs::create_directories(out);
    xjqtest::WriteText(out / ".DS_Store", "meta");
    ASSERT_TRUE(OpenStorage());
    EXPECT_EQ(result & 1, 1u);
    Dictionary *settings = nullptr;
    ASSERT_TRUE(Dictionary_GetChildByPath(global, "storage", &settings));
    Dictionary_RemoveKey(settings, "selfUpdate");
    EXPECT_FALSE(OpenStorage());
    EXPECT_FALSE(OpenStorage([](Dictionary *settings) { Dictionary_RemoveKey(settings, "path"); }));
    EXPECT_TRUE(OpenStorage([](Dictionary *settings) { Dictionary_SetBooleanByKey(settings, "selfUpdate", false); }));
    std::lock_guard guard(messages.mutex);
    EXPECT_EQ(std::count(messages.lines.begin(), messages.lines.end(), "Configuration dictionary missing selfUpdate"),
              2);
}

TEST(FileStorageLockFolder, AFolderUnderTheSystemTreesMovesToTheStateFolder) {
    EXPECT_EQ(StorageFile_LockDirectory(""), "");
    EXPECT_EQ(StorageFile_LockDirectory("/var/tmp/x_lock"), "/var/tmp/x_lock/");
    for (const char *configured : {"/usr/lib/xjq_lock/", "/opt/xjq_lock"}) {
        const std::string folder = StorageFile_LockDirectory(configured);
        EXPECT_TRUE(folder.size() > 6 && folder.compare(folder.size() - 6, 6, "/lock/") == 0) << folder;
        EXPECT_NE(folder.rfind("/usr/", 0), 0u);
        EXPECT_NE(folder.rfind("/opt/", 0), 0u);
    }
}

// The suite once more in a child that runs as nobody, where permissions are checked for real.
TEST(FileStorageAsNobody, TheSuitePassesWithoutRoot) {
    if (geteuid() != 0 || getenv(kAsNobody) != nullptr)
        GTEST_SKIP() << "not root";
    const pid_t child = fork();
    if (child == 0) {
        setenv(kAsNobody, "1", 1);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            _exit(101);
        self[length] = '\0';
        execl(self, self, "--gtest_filter=FileStorageTest.*", (char *)nullptr);
        _exit(102);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
