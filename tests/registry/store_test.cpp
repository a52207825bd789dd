/*
 * Unit tests of the registry Store, each run against a fresh temporary root. They cover creating
 * and reopening the database file, case-insensitive names that keep their first spelling, the
 * order of subkeys and values, value kinds, creating and deleting keys, batch writes, input checks
 * and the stamp that moves when other connections commit. The StoreTest fixture opens a store as
 * each test starts. Tests that need a second connection call open() again on the same root.
 * Results come back expected-style: ok()/value() on success and error() holding an Error code
 * otherwise.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/registry/registry_store.h"
#include "tests/registry/temp_root.h"

namespace vexa::registry {
namespace {

using test::TempRoot;

// A five-level path. On an empty store, writeKey must create every missing parent and still report
// Created.
constexpr const char* kClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{672377F8-A62F-4ED1-A715-A9DF12816CB3}";

class StoreTest : public ::testing::Test {
protected:
    TempRoot root;
    // Initialised after root because members initialise in declaration order; open() reads
    // root.path().
    Store store = open();

    Store open() {
        auto s = Store::open(root.path());
        // EXPECT is used because ASSERT macros only work in functions returning void.
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
};

TEST_F(StoreTest, FreshRootGetsADatabaseThatLastsAcrossOpens) {
    // The fixture's open() already created the file on the empty root.
    EXPECT_TRUE(std::filesystem::exists(root.path() / kDatabaseName));
    EXPECT_EQ(store.databasePath(), root.path() / kDatabaseName);
    // The empty path names the root key, which exists in a new database and has no subkeys.
    ASSERT_TRUE(store.keyExists("").value());
    ASSERT_EQ(store.listSubkeys("").value().size(), 0u);

    ASSERT_EQ(store.writeKey(std::string(kClass) + "\\0000", {{"DeviceName", Value::sz("QOR000")}})
                  .value(),
              Disposition::Created);
    // A second connection on the same root reads what the first one committed.
    Store again = open();
    EXPECT_EQ(again.queryValue(std::string(kClass) + "\\0000", "DeviceName").value(),
              Value::sz("QOR000"));

    // Opening a directory that does not exist fails with NotFound; no directory is created.
    auto missing = Store::open(root.path() / "no-such-dir");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error::NotFound);

    TempRoot other;
    // A file with the database's name but not in SQLite format makes open fail with Io.
    std::ofstream(other.path() / kDatabaseName) << "not a database, just some text in its place";
    auto garbage = Store::open(other.path());
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error(), Error::Io);
}

TEST_F(StoreTest, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    ASSERT_EQ(store.createKey("Software\\Morvane\\DeviceList").value(), Disposition::Created);
    // Every component differs only in case, so nothing new is made.
    EXPECT_EQ(store.createKey("SOFTWARE\\MORVANE\\devicelist").value(), Disposition::Existed);
    EXPECT_TRUE(store.keyExists("software\\morvane").value());
    // The listing shows the spelling from the first creation, not the later upper-case one.
    EXPECT_EQ(store.listSubkeys("").value(), std::vector<std::string>{"Software"});
    EXPECT_EQ(store.enumKey("SOFTWARE", 0).value(), "Morvane");

    ASSERT_TRUE(store.setValue("software", "DeviceName", Value::sz("a")).ok());
    // A differently cased name updates the same value. The type may change too, from sz to dword.
    ASSERT_TRUE(store.setValue("SOFTWARE", "DEVICENAME", Value::dword(7)).ok());
    auto values = store.listValues("Software").value();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], (NamedValue{"DeviceName", Value::dword(7)}));
    EXPECT_EQ(store.queryValue("Software", "devicename").value(), Value::dword(7));
}

TEST_F(StoreTest, SubkeysInCaseInsensitiveNameOrderValuesInCreationOrder) {
    // Folding to upper case puts '_' (0x5F) after the letters, as the platform does.
    for (const char* name : {"b", "A_", "ab", "0001", "C", "0000"}) {
        ASSERT_TRUE(store.createKey(std::string("K\\") + name).ok());
    }
    // Folded to upper case, digits (0x30...) come first, "AB" precedes "A_" since 'B' is 0x42 and
    // '_' is 0x5F, and then B and C follow.
    const std::vector<std::string> ordered{"0000", "0001", "ab", "A_", "b", "C"};
    EXPECT_EQ(store.listSubkeys("K").value(), ordered);
    for (std::uint32_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(store.enumKey("K", i).value(), ordered[i]);
    }
    // Index 6 equals the subkey count, which ends the enumeration.
    EXPECT_EQ(store.enumKey("K", 6).error(), Error::NoMoreItems);

    for (const char* name : {"z", "a", "m"}) {
        ASSERT_TRUE(store.setValue("K", name, Value::dword(1)).ok());
    }
    ASSERT_TRUE(store.setValue("K", "Z", Value::dword(2)).ok());  // keeps its place
    ASSERT_TRUE(store.deleteValue("K", "a").ok());
    ASSERT_TRUE(store.setValue("K", "a", Value::dword(3)).ok());  // new value: goes last
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        auto v = store.enumValue("K", i);
        if (!v) {
            EXPECT_EQ(v.error(), Error::NoMoreItems);
            break;
        }
        names.push_back(v->name);
    }
    // z and m stay in creation order. The re-set Z updated z in place, and a moved to the end.
    EXPECT_EQ(names, (std::vector<std::string>{"z", "m", "a"}));
    EXPECT_EQ(store.keyInfo("K").value().subkeys, 6u);
    EXPECT_EQ(store.keyInfo("K").value().values, 3u);
}

// A whole key read at once: subkeys in name order, each with its values in creation
// order; the stamp moves with other connections' commits, not with the store's own.
TEST_F(StoreTest, ReadingSubkeysAtOnceAndTheOthersChangeStamp) {
    ASSERT_TRUE(store.writeKey("K\\b", {{"x", Value::dword(1)}, {"a", Value::sz("t")}}).ok());
    ASSERT_TRUE(store.createKey("K\\A").ok());
    ASSERT_TRUE(store.createKey("K\\b\\deeper").ok());
    // A sorts before b without regard to case. The grandchild deeper is not listed; readSubkeys
    // gives only direct subkeys and their own values.
    const std::vector<KeyValues> want{{"A", {}},
                                      {"b", {{"x", Value::dword(1)}, {"a", Value::sz("t")}}}};
    EXPECT_EQ(store.readSubkeys("K").value(), want);
    // A key without subkeys yields an empty vector rather than an error.
    EXPECT_EQ(store.readSubkeys("K\\A").value(), std::vector<KeyValues>{});
    EXPECT_EQ(store.readSubkeys("Missing").error(), Error::NotFound);

    const std::uint64_t first = store.othersChangeStamp().value();
    ASSERT_TRUE(store.setValue("K\\A", "own", Value::dword(2)).ok());
    // A commit through this same store leaves the stamp alone.
    EXPECT_EQ(store.othersChangeStamp().value(), first);
    Store other = open();
    EXPECT_EQ(store.othersChangeStamp().value(), first);  // opening changes nothing
    ASSERT_TRUE(other.setValue("K\\A", "theirs", Value::dword(3)).ok());
    // A commit through another connection moves the stamp, and reading it again without further
    // commits gives the same number.
    const std::uint64_t second = store.othersChangeStamp().value();
    EXPECT_NE(second, first);
    EXPECT_EQ(store.othersChangeStamp().value(), second);
}

TEST_F(StoreTest, ValueKindsRoundTrip) {
    ASSERT_TRUE(store.createKey("T").ok());
    // Covers the unnamed default value, an empty string, non-ASCII UTF-8 text, the largest and
    // smallest dword, bytes containing zeros, an empty blob, and a name and data full of SQL and
    // escape characters that must come back unchanged.
    const std::vector<NamedValue> cases{
        {"", Value::sz("default value")},
        {"Empty", Value::sz("")},
        {"Japanese", Value::sz("デバイス選択")},
        {"Number", Value::dword(0xFFFFFFFFu)},
        {"Zero", Value::dword(0)},
        {"Bytes", Value::binary({0x00, 0xFF, 0x00, 0x7F})},
        {"NoBytes", Value::binary({})},
        {"x'); DROP TABLE keys; --", Value::sz("'\"\\%_")},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(store.setValue("T", c.name, c.value).ok()) << c.name;
    for (const auto& c : cases)
        EXPECT_EQ(store.queryValue("T", c.name).value(), c.value) << c.name;
    // listValues returns the values in the order the cases were set.
    EXPECT_EQ(store.listValues("T").value(), cases);
    // These checks pin the numeric codes of the value types: 4 for dword, 3 for binary and 1 for
    // sz.
    EXPECT_EQ(static_cast<int>(store.queryValue("T", "Number")->type), 4);
    EXPECT_EQ(static_cast<int>(store.queryValue("T", "Bytes")->type), 3);
    EXPECT_EQ(static_cast<int>(store.queryValue("T", "Empty")->type), 1);
}

TEST_F(StoreTest, CreatingAKeyCreatesItsParentsAndReportsDisposition) {
    // All three levels are made in one call.
    EXPECT_EQ(store.createKey("A\\B\\C").value(), Disposition::Created);
    // A trailing backslash is accepted and names the same key. Leading or doubled backslashes are
    // refused in the test further down.
    EXPECT_EQ(store.createKey("A\\B\\C\\").value(), Disposition::Existed);
    EXPECT_EQ(store.createKey("A\\B").value(), Disposition::Existed);
    // The root always exists, so creating it reports Existed.
    EXPECT_EQ(store.createKey("").value(), Disposition::Existed);
    EXPECT_EQ(store.writeKey("A\\B\\D", {{"V", Value::dword(1)}}).value(), Disposition::Created);
    EXPECT_EQ(store.listSubkeys("A\\B").value(), (std::vector<std::string>{"C", "D"}));
}

TEST_F(StoreTest, DeletingKeys) {
    ASSERT_TRUE(store.writeKey("P\\Q\\R", {{"v", Value::dword(1)}}).ok());
    ASSERT_TRUE(store.writeKey("P\\Q", {{"w", Value::dword(2)}}).ok());
    ASSERT_TRUE(store.createKey("P\\Sibling").ok());

    // deleteKey refuses a key that still has subkeys, and R survives the attempt.
    EXPECT_EQ(store.deleteKey("P\\Q").error(), Error::HasSubkeys);
    EXPECT_TRUE(store.keyExists("P\\Q\\R").value());
    // The path matches without regard to case.
    ASSERT_TRUE(store.deleteKey("p\\q\\r").ok());
    EXPECT_FALSE(store.keyExists("P\\Q\\R").value());
    ASSERT_EQ(store.createKey("P\\Q\\R").value(), Disposition::Created);
    // Recreating a deleted key starts it with no values.
    EXPECT_TRUE(store.listValues("P\\Q\\R").value().empty());  // old values went with it

    ASSERT_TRUE(store.writeKey("P\\Q\\R\\S", {{"x", Value::sz("y")}}).ok());
    // deleteTree removes Q together with R, S and all their values, and leaves Sibling in place.
    ASSERT_TRUE(store.deleteTree("P\\Q").ok());
    EXPECT_FALSE(store.keyExists("P\\Q").value());
    EXPECT_EQ(store.listSubkeys("P").value(), std::vector<std::string>{"Sibling"});
    ASSERT_TRUE(store.createKey("P\\Q\\R\\S").ok());
    // Recreating the path gives empty keys at every level.
    EXPECT_TRUE(store.listValues("P\\Q\\R\\S").value().empty());
    EXPECT_TRUE(store.listValues("P\\Q").value().empty());

    EXPECT_EQ(store.deleteKey("P\\Missing").error(), Error::NotFound);
    EXPECT_EQ(store.deleteTree("P\\Missing").error(), Error::NotFound);
    // The root key cannot be deleted, by either call.
    EXPECT_EQ(store.deleteKey("").error(), Error::InvalidArgument);
    EXPECT_EQ(store.deleteTree("").error(), Error::InvalidArgument);
}

TEST_F(StoreTest, MissingThingsAndMalformedInput) {
    ASSERT_TRUE(store.createKey("K").ok());
    EXPECT_EQ(store.queryValue("K", "nothing").error(), Error::NotFound);
    EXPECT_EQ(store.queryValue("Missing", "x").error(), Error::NotFound);
    EXPECT_EQ(store.enumKey("Missing", 0).error(), Error::NotFound);
    EXPECT_EQ(store.enumValue("Missing", 0).error(), Error::NotFound);
    // An existing key with no values gives NoMoreItems, while a missing key gives NotFound.
    EXPECT_EQ(store.enumValue("K", 0).error(), Error::NoMoreItems);
    EXPECT_EQ(store.setValue("Missing", "x", Value::dword(1)).error(), Error::NotFound);
    EXPECT_EQ(store.deleteValue("K", "x").error(), Error::NotFound);
    // keyExists reports a missing key as false, not as an error.
    EXPECT_FALSE(store.keyExists("Missing").value());

    // A name exactly kMaxKeyNameLength long is accepted. One more 'n' is refused in the list
    // below.
    const std::string longest(kMaxKeyNameLength, 'n');
    EXPECT_TRUE(store.createKey("K\\" + longest).ok());
    const std::string kana =
        "\xE3\x81\x82";  // one code point, three bytes: the limit counts code points
    std::string longKana;
    for (std::size_t i = 0; i < kMaxKeyNameLength; ++i)
        longKana += kana;
    // kMaxKeyNameLength code points of three bytes each are accepted, three times as many bytes as
    // the ASCII name.
    EXPECT_TRUE(store.createKey("K\\" + longKana).ok());

    // As deep as the platform goes, and no deeper.
    std::string deepest = "K";
    // Adds kMaxKeyDepth - 1 components after K, so the depth is exactly kMaxKeyDepth. A depth of
    // 3, for example, would be "K\d\d".
    for (std::size_t i = 1; i < kMaxKeyDepth; ++i)
        deepest += "\\d";
    EXPECT_TRUE(store.createKey(deepest).ok());
    EXPECT_TRUE(store.keyExists(deepest).value());

    const std::string nul("a\0b", 3);
    // The bad paths are: a leading backslash, an empty component, a lone backslash, a name one
    // over the limit, an embedded NUL, and one level too deep. keyExists refuses them too instead
    // of returning false.
    for (const std::string& bad :
         {std::string("\\K"), std::string("K\\\\L"), std::string("\\"), "K\\" + longest + "n",
          std::string("K\\") + nul, deepest + "\\d"}) {
        EXPECT_EQ(store.createKey(bad).error(), Error::InvalidArgument) << bad;
        EXPECT_EQ(store.keyExists(bad).error(), Error::InvalidArgument) << bad;
    }
    EXPECT_EQ(store.setValue("K", nul, Value::dword(1)).error(), Error::InvalidArgument);
    EXPECT_EQ(
        store.setValue("K", std::string(kMaxValueNameLength + 1, 'v'), Value::dword(1)).error(),
        Error::InvalidArgument);
    Value odd = Value::dword(1);
    // A type code outside the three kinds used here is refused.
    odd.type = static_cast<ValueType>(7);
    EXPECT_EQ(store.setValue("K", "x", odd).error(), Error::InvalidArgument);
    EXPECT_EQ(store.writeKey("New", {{"a", Value::dword(1)}, {"b", odd}}).error(),
              Error::InvalidArgument);
    // One bad value makes writeKey refuse the whole batch, so New is not even created.
    EXPECT_FALSE(store.keyExists("New").value());  // nothing of a refused batch is written
}

TEST_F(StoreTest, SettingSeveralValuesOfAnExistingKeyAtOnce) {
    ASSERT_TRUE(store.writeKey("K", {{"Kept", Value::sz("old")}, {"Same", Value::dword(1)}}).ok());
    // "same" updates Same in place and keeps its first spelling, New is appended, and Kept is
    // untouched.
    ASSERT_TRUE(store.setValues("K", {{"same", Value::dword(2)}, {"New", Value::sz("n")}}).ok());
    EXPECT_EQ(store.listValues("K").value(),
              (std::vector<NamedValue>{
                  {"Kept", Value::sz("old")}, {"Same", Value::dword(2)}, {"New", Value::sz("n")}}));
    // A missing key is not created, and a refused batch writes nothing.
    EXPECT_EQ(store.setValues("Missing", {{"a", Value::dword(1)}}).error(), Error::NotFound);
    EXPECT_FALSE(store.keyExists("Missing").value());
    Value odd = Value::dword(1);
    odd.type = static_cast<ValueType>(7);
    EXPECT_EQ(store.setValues("K", {{"Later", Value::dword(1)}, {"b", odd}}).error(),
              Error::InvalidArgument);
    // Later came before the bad value in the batch, yet it was not written.
    EXPECT_EQ(store.queryValue("K", "Later").error(), Error::NotFound);
}

}  // namespace
}  // namespace vexa::registry
