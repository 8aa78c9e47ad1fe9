// tsan
// The certificate store interface and the named table, over small stores of the test's own that answer as the
// store kinds do: the cells, the authentication switch's short-cut, references and their owners, and the table's
// names under concurrent readers.
#include "crypto/certstoretable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/authenticate.h"

namespace {

// A reference-counted store that answers every question the same way.
struct TestStore {
    // Must stay the first member, because Of() casts the interface's address straight back to the
    // whole object.
    CertStoreInterface store;
    // Starts at 1 for the reference that Make hands to its caller. It is atomic because reader
    // threads clone and release the store at the same time.
    std::atomic<int32_t> references{1};
    bool trusted = false;
    bool stop = false;
    std::string key; // get key answers when not empty
    // Counts IsTrusted and FindKey calls; GetKey leaves it alone.
    std::atomic<int> asked{0};
    // Optional flag outside the object, since the object cannot be looked at once it has deleted
    // itself.
    bool *destroyed = nullptr;

    static CertStoreInterface *Clone(CertStoreInterface *store, void *user) {
        static_cast<TestStore *>(user)->references++;
        return store;
    }
    // Clears the caller's pointer, drops one reference and deletes the object with the last. The
    // decrement is atomic, so exactly one caller sees 0 and does the delete.
    static int32_t Release(CertStoreInterface **store, void *user) {
        *store = nullptr;
        auto *self = static_cast<TestStore *>(user);
        // Kept in a local because the object may be gone by the time the count is returned.
        const int32_t left = --self->references;
        if (left == 0) {
            // Has to come before the delete, as the pointer to the flag is itself a member.
            if (self->destroyed != nullptr)
                *self->destroyed = true;
            delete self;
        }
        return left;
    }
    // Lends out the string's own bytes without copying, so they are valid only while the store
    // lives.
    static bool GetKey(CertStoreInterface *, void *user, const uint8_t **key, int32_t *length) {
        auto *self = static_cast<TestStore *>(user);
        *key = reinterpret_cast<const uint8_t *>(self->key.data());
        *length = (int32_t)self->key.size();
        return true;
    }
    static bool IsTrusted(CertStoreInterface *, void *user, X509 *, bool *stop) {
        auto *self = static_cast<TestStore *>(user);
        self->asked++;
        *stop = self->stop;
        return self->trusted;
    }
    // Finds no key whatever the store's settings are, so a true answer in these tests can only
    // come from the switch.
    static bool FindKey(CertStoreInterface *, void *user, Dictionary *, CryptAsymmetric **key, bool *stop) {
        auto *self = static_cast<TestStore *>(user);
        self->asked++;
        *key = nullptr;
        *stop = self->stop;
        return false;
    }

    // A new store with one reference held by the caller through the returned interface.
    static CertStoreInterface *Make(bool trusted, bool stop, std::string key = {}, bool *destroyed = nullptr) {
        // Allocated here and freed by Release when the count reaches 0; callers never delete it
        // themselves.
        auto *self = new TestStore();
        self->trusted = trusted;
        self->stop = stop;
        self->key = std::move(key);
        self->destroyed = destroyed;
        CertStoreInterface_Init(&self->store);
        CertStoreInterface_SetCloneCallback(&self->store, self, Clone);
        CertStoreInterface_SetReleaseCallback(&self->store, self, Release);
        // Without a key the cell stays unset, which lets the tests see the interface answer false
        // on its own.
        if (!self->key.empty())
            CertStoreInterface_SetGetKeyCallback(&self->store, self, GetKey);
        CertStoreInterface_SetIsTrustedCallback(&self->store, self, IsTrusted);
        CertStoreInterface_SetFindKeyCallback(&self->store, self, FindKey);
        return &self->store;
    }
    static TestStore *Of(CertStoreInterface *store) { return reinterpret_cast<TestStore *>(store); }
};

class CertStore : public ::testing::Test {
protected:
    // The switch is shared by the whole process and the first test leaves it off, so it is turned
    // back on for whichever test runs next.
    void TearDown() override { Authenticate_SetEnabled(true); }
};

TEST_F(CertStore, AnswersWithTheSwitchOnAndOff) {
    struct Kind {
        const char *name;
        bool trusted;
        bool stop;
        std::string key;
    } kinds[] = {
        {"null", false, false, ""},
        {"key", false, false, "raw key"},
        {"trusting", true, false, ""},
        {"refusing", false, true, ""},
    };
    // Each kind is asked once with the switch on and once with it off, through the same store
    // object.
    for (const Kind &kind : kinds) {
        CertStoreInterface *store = TestStore::Make(kind.trusted, kind.stop, kind.key);
        for (bool enabled : {true, false}) {
            Authenticate_SetEnabled(enabled);
            const std::string label = std::string(kind.name) + (enabled ? " on" : " off");
            // The counter runs on across both rounds, so only the difference from this value
            // belongs to the current round.
            const int askedBefore = TestStore::Of(store)->asked;
            // Starts as the opposite of what the store would answer. For "null" it starts true and
            // must become false; for "refusing" it starts false and must become true while the
            // switch is on.
            bool stop = !kind.stop;
            // With the switch off, even the refusing store's certificate counts as trusted and
            // stop comes back false. The certificate may be null here because these stores never
            // look at it.
            EXPECT_EQ(CertStoreInterface_IsTrusted(store, nullptr, &stop), enabled ? kind.trusted : true) << label;
            EXPECT_EQ(stop, enabled && kind.stop) << label;
            // A value other than null shows that the call clears the key itself, also when the
            // store is not asked.
            CryptAsymmetric *key = reinterpret_cast<CryptAsymmetric *>(&stop); // anything but null
            stop = !kind.stop;
            // Switched off, the call returns true with a null key, so a caller cannot take true as
            // a promise that there is a key to use.
            EXPECT_EQ(CertStoreInterface_FindKey(store, nullptr, &key, &stop), !enabled) << label;
            EXPECT_EQ(key, nullptr) << label;
            EXPECT_EQ(stop, enabled && kind.stop) << label;
            // Switched off, the store is never asked.
            EXPECT_EQ(TestStore::Of(store)->asked - askedBefore, enabled ? 2 : 0) << label;

            // The raw key does not depend on the switch; only a store with the cell set answers.
            const uint8_t *bytes = nullptr;
            int32_t length = -1;
            EXPECT_EQ(CertStoreInterface_GetKey(store, &bytes, &length), !kind.key.empty()) << label;
            // Only a store with a key has bytes to compare.
            if (!kind.key.empty()) {
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), (size_t)length), kind.key);
            }
        }
        // Reaching 0 shows that none of the questions in either round kept a reference.
        EXPECT_EQ(CertStoreInterface_Release(&store), 0);
        EXPECT_EQ(store, nullptr);
    }
}

// Follows one store's count through its owners: 1 from Make, 2 with the clone, 1 again, 2 in the
// table, 3 once found.
TEST_F(CertStore, ReferencesAndTheirOwners) {
    bool destroyed = false;
    CertStoreInterface *store = TestStore::Make(true, false, "", &destroyed);
    CertStoreInterface *clone = CertStoreInterface_Clone(store);
    EXPECT_EQ(clone, store);
    // Returns what is left, the reference from Make, and nulls only the pointer passed in; store
    // stays usable although both pointed to the same object.
    EXPECT_EQ(CertStoreInterface_Release(&clone), 1);
    EXPECT_EQ(clone, nullptr);

    CertStoreTable *table = nullptr;
    ASSERT_TRUE(CertStoreTable_Create(&table));
    EXPECT_TRUE(CertStoreTable_Add(table, "app", false, store));
    EXPECT_EQ(TestStore::Of(store)->references, 2);
    // Find hands out a reference of its own, which the caller has to release.
    CertStoreInterface *found = CertStoreTable_Find(table, "app");
    EXPECT_EQ(found, store);
    EXPECT_EQ(TestStore::Of(store)->references, 3);

    // Releasing the table gives back its reference only: the stores held elsewhere stay alive.
    EXPECT_TRUE(CertStoreTable_Release(&table));
    EXPECT_EQ(table, nullptr);
    EXPECT_FALSE(destroyed);
    bool stop = true;
    // The count is now 2, for found and store, so the store still answers although the table it
    // came from is gone.
    EXPECT_TRUE(CertStoreInterface_IsTrusted(found, nullptr, &stop));
    CertStoreInterface_Release(&found);
    EXPECT_FALSE(destroyed);
    // The last reference: the count goes from 1 to 0 and the store deletes itself.
    CertStoreInterface_Release(&store);
    EXPECT_TRUE(destroyed);
}

TEST_F(CertStore, NamesAreExactAndNeverReplaced) {
    CertStoreTable *table = nullptr;
    ASSERT_TRUE(CertStoreTable_Create(&table));
    CertStoreInterface *first = TestStore::Make(true, false);
    CertStoreInterface *second = TestStore::Make(false, true);
    // One store may stand under several names, and each name holds its own reference.
    EXPECT_TRUE(CertStoreTable_Add(table, "Vendor", false, first));
    EXPECT_TRUE(CertStoreTable_Add(table, "loaded", true, first));
    struct Row {
        const char *name;
        bool replace;
    } again[] = {{"Vendor", false}, {"Vendor", true}, {"loaded", true}, {"loaded", false}};
    // Tries a taken name with the same flag and with the opposite one, for entries added either
    // way. In all four cases Add refuses and the first store stays.
    for (const Row &row : again) {
        EXPECT_FALSE(CertStoreTable_Add(table, row.name, row.replace, second)) << row.name << " " << row.replace;
        CertStoreInterface *found = CertStoreTable_Find(table, row.name);
        EXPECT_EQ(found, first) << row.name;
        CertStoreInterface_Release(&found);
    }
    // A refused Add must not keep a reference; otherwise the final release of this store would not
    // reach 0.
    EXPECT_EQ(TestStore::Of(second)->references, 1);
    for (std::string_view name : {"vendor", "VENDOR", "Vendo", "Vendor ", ""})
        EXPECT_EQ(CertStoreTable_Find(table, name), nullptr) << name;
    // A view is compared by its own length, not up to a terminator.
    CertStoreInterface *found = CertStoreTable_Find(table, std::string_view("Vendors", 6));
    // The view covers six characters, "Vendor", although the text behind it goes on with an "s".
    EXPECT_EQ(found, first);
    CertStoreInterface_Release(&found);
    EXPECT_TRUE(CertStoreTable_Release(&table));
    // The table held two references to this store, one for each name. Both are gone with the
    // table, so only the test's own is left to release.
    EXPECT_EQ(CertStoreInterface_Release(&first), 0);
    EXPECT_EQ(CertStoreInterface_Release(&second), 0);
}

// Four readers look up one name while the main thread adds a hundred others. A lookup that fails,
// or a count that does not balance, would show that adding disturbs readers.
TEST_F(CertStore, ReadersWhileNamesAreAdded) {
    CertStoreTable *table = nullptr;
    ASSERT_TRUE(CertStoreTable_Create(&table));
    CertStoreInterface *store = TestStore::Make(true, false);
    CertStoreTable_Add(table, "app", false, store);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Readers only count their misses; the check is made once, after they have been joined.
    std::atomic<int> misses{0};
    for (int n = 0; n < 4; n++) {
        // Captures by reference, which holds because the threads are joined before these locals go
        // away.
        readers.emplace_back([&] {
            while (!done.load()) {
                // Every successful lookup takes a reference and gives it back in the same round,
                // so the readers add nothing to the final count.
                CertStoreInterface *found = CertStoreTable_Find(table, "app");
                if (found == nullptr)
                    misses++;
                else
                    CertStoreInterface_Release(&found);
            }
        });
    }
    for (int n = 0; n < 100; n++)
        EXPECT_TRUE(CertStoreTable_Add(table, ("store" + std::to_string(n)).c_str(), n % 2 == 0, store));
    // Set only after the last Add, so that readers keep running through the whole growth of the
    // table.
    done = true;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(misses, 0);
    // One reference from Make, one for "app" and one for each of the 100 added names make 102. The
    // number is exact only because all readers have been joined.
    EXPECT_EQ(TestStore::Of(store)->references, 102);
    CertStoreTable_Release(&table);
    // The table has given back its 101 references, which leaves the one from Make.
    EXPECT_EQ(CertStoreInterface_Release(&store), 0);
}

// Each EXPECT_EXIT statement runs in a child process, so the abort ends only the child and the
// test goes on with its variables unchanged.
TEST(CertStoreDeathTest, MisuseStops) {
    CertStoreInterface empty;
    // Init alone sets no callbacks. Clone, IsTrusted and FindKey stop the program when theirs is
    // missing, while GetKey treats a missing one as "no key" and returns false.
    CertStoreInterface_Init(&empty);
    bool stop = false;
    CryptAsymmetric *key = nullptr;
    EXPECT_EXIT(CertStoreInterface_Clone(&empty), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(CertStoreInterface_IsTrusted(&empty, nullptr, &stop), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    EXPECT_EXIT(CertStoreInterface_FindKey(&empty, nullptr, &key, &stop), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    // Here the interface pointer itself is null, not just a callback.
    CertStoreInterface *none = nullptr;
    EXPECT_EXIT(CertStoreInterface_Release(&none), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    const uint8_t *bytes = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(CertStoreInterface_GetKey(&empty, &bytes, &length));
    // Memory that is neither a store nor a table. Both calls must notice this and stop instead of
    // working on it.
    uint32_t wrong[32] = {0x12345678};
    EXPECT_EXIT(CertStoreInterface_GetKey(reinterpret_cast<CertStoreInterface *>(wrong), &bytes, &length),
                ::testing::ExitedWithCode(1), "Class mismatch pointer");
    EXPECT_EXIT(CertStoreTable_Find(reinterpret_cast<CertStoreTable *>(wrong), "x"), ::testing::ExitedWithCode(1),
                "Class mismatch pointer");
}

} // namespace
