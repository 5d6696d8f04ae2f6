// Registry behaviour: values of every type, names without case, enumeration,
// deletion, the HKEY_CLASSES_ROOT view, access rights, machine-root changes and
// writers in several processes at once.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

// Closes a key handle at scope end.
class Key {
public:
    Key() = default;
    // A Key that was never filled, or whose handle went out through release(), holds null and
    // closes nothing.
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    // Two copies would close the same handle twice, so a Key can be neither copied nor assigned.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Gives the address for an API call to write the new handle into. A handle already held is not
    // closed first, so pass out() only on a Key that is still empty or whose earlier open failed.
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }
    // Hands the handle to the caller and leaves null behind, so that a test can check the result
    // of RegCloseKey itself without the destructor closing the handle again.
    HKEY release() {
        HKEY h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HKEY h_ = nullptr;
};

// Views UTF-16 text as the raw bytes the API takes, two per unit. No terminator is added: callers
// that want one stored append u'\0' themselves, and embedded nulls are kept because the length
// comes from the view.
std::string Bytes(std::u16string_view s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Opens the key if it exists and creates it otherwise; tests that care which happened pass
// disposition. The handle gets full access unless sam says less.
LSTATUS Create(HKEY root, const char16_t* path, Key* key, DWORD* disposition = nullptr,
               REGSAM sam = KEY_ALL_ACCESS) {
    return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                           key->out(), disposition);
}

// Passes the size in bytes exactly as given, so a test decides whether string data arrives with
// its terminator.
LSTATUS Set(HKEY key, const char16_t* name, DWORD type, const std::string& bytes) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          DWORD(bytes.size()));
}

// Type and bytes of a value, read with a buffer of exactly the reported size.
LSTATUS Get(HKEY key, const char16_t* name, DWORD* type, std::string* bytes) {
    // The first call has no buffer and only learns the size; the second fetches the data. An empty
    // value gives cb == 0 and leaves bytes empty.
    DWORD cb = 0;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, type, nullptr, &cb);
    if (st != ERROR_SUCCESS) return st;
    bytes->assign(cb, '\0');
    st = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &cb);
    // The second call rewrites cb with the size it delivered, so the string is cut to that.
    bytes->resize(cb);
    return st;
}

// Collects value names by counting the index up until the API reports the end. The order of the
// result is the registry's own, which the enumeration test relies on.
std::vector<std::u16string> EnumValues(HKEY key) {
    std::vector<std::u16string> names;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        // cch is the buffer's capacity going in and the name's length without terminator coming
        // out, so it has to be set again for each index. Left alone, a short name would shrink the
        // room for the next one.
        DWORD cch = 256;
        LSTATUS st = RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(st, ERROR_SUCCESS);
        // EXPECT_EQ does not leave the function, and an error that repeats at each index would
        // keep the loop running, so it stops here.
        if (st != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    return names;
}

// Writes one value of each listed type through one handle, closes it, and reads them back through
// a second, read-only handle, comparing both type and exact bytes.
TEST(Registry, ValuesOfEveryTypeRoundTrip) {
    DWORD dword = 0xDEADBEEF;
    ULONGLONG qword = 0x0123456789ABCDEFull;
    // Strings carry their terminators here so that what is read can equal what was written. The
    // list needs an explicit length of 9 (3 + 1 + 3 + 1 + 1), because construction from a plain
    // pointer would stop after "one". The null name stands for the key's default value.
    struct Case {
        const char16_t* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {u"Text", REG_SZ, Bytes(std::u16string(u"Привет, world") + u'\0')},
        {u"Path", REG_EXPAND_SZ, Bytes(std::u16string(u"%ProgramFiles%\\TVG") + u'\0')},
        {u"List", REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0\0", 9))},
        {u"Count", REG_DWORD, std::string(reinterpret_cast<char*>(&dword), 4)},
        {u"Big", REG_QWORD, std::string(reinterpret_cast<char*>(&qword), 8)},
        {u"Blob", REG_BINARY, std::string("\x00\x01\xff\x00", 4)},
        {u"Empty", REG_BINARY, std::string()},
        {nullptr, REG_SZ, Bytes(std::u16string(u"default") + u'\0')},
    };
    {
        // The inner scope closes the writing handle before the key is opened again for reading.
        Key k;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", &k), ERROR_SUCCESS);
        for (const Case& c : cases) ASSERT_EQ(Set(k.get(), c.name, c.type, c.bytes), ERROR_SUCCESS);
    }
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", 0, KEY_READ, k.out()),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        // Names the value in a failure message. Copying unit by unit into a narrow string works
        // because the names in the table are ASCII.
        SCOPED_TRACE(c.name
                         ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                         : std::string("(default)"));
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(Get(k.get(), c.name, &type, &bytes), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(bytes, c.bytes);
    }
    // The default value is reached by a null or an empty name alike.
    DWORD type = 0;
    std::string bytes;
    ASSERT_EQ(Get(k.get(), u"", &type, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, Bytes(std::u16string(u"default") + u'\0'));

    // The stored data ends in a null, yet the expected text has none: GetString returns the string
    // without its terminator.
    EXPECT_EQ(platform::reg::GetString(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", u"Text"),
              u"Привет, world");
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", u"Count"),
              0xDEADBEEFu);
    // Typed getters refuse values of another type.
    EXPECT_FALSE(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", u"Text"));
    EXPECT_FALSE(platform::reg::GetString(HKEY_LOCAL_MACHINE, u"Software\\RoundTrip", u"Count"));
    EXPECT_FALSE(platform::reg::GetString(HKEY_LOCAL_MACHINE, u"Software\\Missing", u"Text"));
}

// The registry's database and its write-ahead files are the owner's alone, whatever
// the umask; a database an earlier installation left readable is narrowed.
TEST(Registry, DatabaseFilesAreTheOwnersAlone) {
    const std::string db = platform::testing::TestRoot() + "/registry.db";
    // With the umask at zero nothing is masked off, so the modes seen below come from the registry
    // code alone.
    const mode_t saved = ::umask(0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ModeTest", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ::umask(saved);
    // SQLite keeps the -wal and -shm files beside a write-ahead database while a connection is
    // open. The stat calls must find them, so this check has to run while this process still has
    // its connection.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
        // 077 selects the group and other permission bits; one set bit among them fails the test.
        EXPECT_EQ(st.st_mode & 077, 0u) << suffix;
    }
    // Another process opens a database made readable by others.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY k = nullptr;
        // _Exit ends the child without running exit handlers or the remaining tests, and its
        // status carries the result back to the parent.
        std::_Exit(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ModeTest", 0, KEY_READ, &k) ==
                           ERROR_SUCCESS
                       ? 0
                       : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // Here the whole mode is compared, so the owner must also have kept read and write, and the
    // 0644 set above must have become 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Checks that missing terminators are supplied on writing and that present ones are not doubled.
TEST(Registry, StringDataIsStoredTerminated) {
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Strings", &k), ERROR_SUCCESS);
    // "abc" goes in as 6 bytes and comes back as 8. An empty string comes back as a single null.
    // The list a\0b lacks both the null that ends "b" and the one that ends the list, so 3 units
    // become 5; a\0b\0 lacks just the last and also becomes 5.
    struct Case {
        const char16_t* name;
        DWORD type;
        std::u16string written, read;
    } cases[] = {
        {u"NoTerminator", REG_SZ, u"abc", std::u16string(u"abc\0", 4)},
        {u"Terminated", REG_SZ, std::u16string(u"abc\0", 4), std::u16string(u"abc\0", 4)},
        {u"EmptyText", REG_EXPAND_SZ, u"", std::u16string(1, u'\0')},
        {u"MultiShort", REG_MULTI_SZ, std::u16string(u"a\0b", 3), std::u16string(u"a\0b\0\0", 5)},
        {u"MultiOne", REG_MULTI_SZ, std::u16string(u"a\0b\0", 4), std::u16string(u"a\0b\0\0", 5)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Set(k.get(), c.name, c.type, Bytes(c.written)), ERROR_SUCCESS);
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(Get(k.get(), c.name, &type, &bytes), ERROR_SUCCESS);
        // The pointer difference is the index of the failing row in the table.
        EXPECT_EQ(bytes, Bytes(c.read)) << "value " << int(&c - cases);
    }
}

// Covers how a query reports sizes: with no buffer, with one too small, with one that fits, and
// with a buffer but no size. Deletion and absent values follow.
TEST(Registry, QueryFollowsTheMoreDataProtocol) {
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Sizes", &k), ERROR_SUCCESS);
    ASSERT_EQ(Set(k.get(), u"Name", REG_SZ, Bytes(std::u16string(u"hello") + u'\0')),
              ERROR_SUCCESS);

    DWORD type = 0, cb = 0;
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    // Five letters and the terminator make 6 units of 2 bytes.
    EXPECT_EQ(cb, 12u);
    EXPECT_EQ(type, REG_SZ);

    BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    cb = sizeof small;
    // Cleared so that the check below proves the failing call set the type again.
    type = 0;
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, &type, small, &cb), ERROR_MORE_DATA);
    // The 4 offered bytes are replaced by the 12 needed, which lets a caller allocate and retry
    // after ERROR_MORE_DATA.
    EXPECT_EQ(cb, 12u);
    EXPECT_EQ(type, REG_SZ);

    BYTE exact[12];
    cb = sizeof exact;
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, nullptr, exact, &cb), ERROR_SUCCESS);
    // Comparing 12 bytes takes in the literal's own terminator as well as the letters.
    EXPECT_EQ(std::memcmp(exact, u"hello", 12), 0);

    // A buffer without a size pointer is refused, since its capacity would be unknown.
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, nullptr, exact, nullptr),
              ERROR_INVALID_PARAMETER);
    cb = sizeof exact;
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Absent", nullptr, nullptr, exact, &cb),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k.get(), u"Absent"), ERROR_FILE_NOT_FOUND);
    // Deletion ignores case too: NAME removes the value that was written as Name, and the query
    // that follows no longer finds it.
    EXPECT_EQ(RegDeleteValueW(k.get(), u"NAME"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(k.get(), u"Name", nullptr, nullptr, nullptr, &cb),
              ERROR_FILE_NOT_FOUND);
}

// Lookup folds case while listing returns the spelling used first, for keys and for values.
TEST(Registry, NamesIgnoreAsciiCaseButKeepTheirSpelling) {
    Key k;
    DWORD disp = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\MyVendor\\MyApp", &k, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(Set(k.get(), u"LogPath", REG_SZ, Bytes(std::u16string(u"x") + u'\0')), ERROR_SUCCESS);
    // A second write under another spelling replaces the data, not the name.
    ASSERT_EQ(Set(k.get(), u"LOGPATH", REG_SZ, Bytes(std::u16string(u"y") + u'\0')), ERROR_SUCCESS);

    Key again;
    // All three path parts differ in case from the first call, yet the existing key is opened and
    // no second one is made.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\myvendor\\MYAPP", &again, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(
        platform::reg::GetString(HKEY_LOCAL_MACHINE, u"software\\MYVENDOR\\myapp", u"logpath"),
        u"y");
    // One name in the list shows two things: the second write made no new value, and the first
    // spelling survived it.
    EXPECT_EQ(EnumValues(again.get()), std::vector<std::u16string>{u"LogPath"});
    EXPECT_EQ(platform::reg::SubKeys(HKEY_LOCAL_MACHINE, u"software\\myvendor"),
              std::vector<std::u16string>{u"MyApp"});

    // Only ASCII letters fold: Cyrillic names in two cases are two keys.
    Key lower, upper;
    ASSERT_EQ(Create(k.get(), u"ключ", &lower), ERROR_SUCCESS);
    // disp still holds REG_OPENED_EXISTING_KEY from above, so the next check shows that this call
    // really created a key.
    ASSERT_EQ(Create(k.get(), u"КЛЮЧ", &upper, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // An empty path means the key behind the handle itself.
    EXPECT_EQ(platform::reg::SubKeys(k.get(), u"").size(), 2u);
}

TEST(Registry, EnumerationIsInNameOrderAndEnds) {
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Enum", &k), ERROR_SUCCESS);
    // Neither these subkeys nor the values below are made in sorted order, so creation order
    // cannot pass for name order.
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma"}) {
        Key sub;
        ASSERT_EQ(Create(k.get(), name, &sub), ERROR_SUCCESS);
    }
    DWORD d = 1;
    for (const char16_t* name : {u"zulu", u"Yankee", u"xray"})
        ASSERT_EQ(Set(k.get(), name, REG_DWORD, std::string(reinterpret_cast<char*>(&d), 4)),
                  ERROR_SUCCESS);

    EXPECT_EQ(platform::reg::SubKeys(k.get(), u""),
              (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    // This list tells folded order from plain code order: by code, Y (0x59) comes before x (0x78)
    // and Yankee would be first.
    EXPECT_EQ(EnumValues(k.get()), (std::vector<std::u16string>{u"xray", u"Yankee", u"zulu"}));

    WCHAR name[16];
    DWORD cch = 16;
    // Three subkeys have indexes 0 to 2, so index 3 is the first past the end.
    EXPECT_EQ(RegEnumKeyExW(k.get(), 3, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    cch = 3;  // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The capacity is restored because cch is both input and output and was just set to 3.
    cch = 16;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Alpha");
    // FILETIME counts 100-nanosecond steps from 1601, so the high half passes zero after about 429
    // seconds; a present-day time has it set.
    EXPECT_NE(written.dwHighDateTime, 0u);

    // Value enumeration reports data with the same size protocol as a query.
    BYTE one[1];
    // Index 0 is xray, a DWORD, and a one-byte buffer is offered for its 4 bytes. The name fits,
    // so the error comes from the data alone.
    DWORD cb = sizeof one, type = 0;
    cch = 16;
    EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, &type, one, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
    EXPECT_EQ(type, REG_DWORD);
    cch = 16;
    EXPECT_EQ(RegEnumValueW(k.get(), 3, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // The longest names are counted in characters without terminator, 5 for Alpha or gamma and 6
    // for Yankee, while the largest data is counted in bytes, 4 for a DWORD.
    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr,
                               &values, &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSub, 5u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 4u);
}

TEST(Registry, OpeningMissingKeysFails) {
    Key k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nowhere\\Deeper", 0, KEY_READ, k.out()),
              ERROR_FILE_NOT_FOUND);
    // A failed open leaves the handle null, so the same Key can be used for the next attempts.
    EXPECT_EQ(k.get(), nullptr);
    EXPECT_EQ(RegOpenKeyExW(nullptr, u"Software", 0, KEY_READ, k.out()), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    // A single path part of 256 characters is refused as a bad parameter, not cut short.
    std::u16string tooLong(256, u'k');
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, tooLong.c_str(), &k), ERROR_INVALID_PARAMETER);
}

TEST(Registry, DeleteKeyRefusesSubkeysAndDeleteTreeRemovesEverything) {
    {
        Key k;
        // Creating the deepest key also creates the missing ones above it, so Tree, A and B now
        // exist as well.
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\B\\C", &k), ERROR_SUCCESS);
        ASSERT_EQ(Set(k.get(), u"v", REG_SZ, Bytes(u"1")), ERROR_SUCCESS);
        Key other;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\D", &other), ERROR_SUCCESS);
    }
    // A still holds B and D. Its child D has no subkeys and can be deleted, and doing so twice
    // shows that the first deletion took effect.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\D"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\D"), ERROR_FILE_NOT_FOUND);

    Key held;
    // Opened before the tree is deleted, so that a handle to a key that no longer exists can be
    // tried below.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\B\\C", 0, KEY_ALL_ACCESS,
                            held.out()),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"software\\tree\\a"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\B", 0, KEY_READ, gone.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(platform::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\Tree").empty());

    // A handle to a deleted key stays valid to close but reaches nothing, even after a
    // key of the same name is made again.
    Key recreated;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\B\\C", &recreated), ERROR_SUCCESS);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(held.get(), u"v", nullptr, nullptr, nullptr, &cb),
              ERROR_KEY_DELETED);
    EXPECT_EQ(Set(held.get(), u"v", REG_SZ, Bytes(u"2")), ERROR_KEY_DELETED);
    Key child;
    EXPECT_EQ(Create(held.get(), u"Child", &child), ERROR_KEY_DELETED);
    // release() keeps the destructor from closing the handle a second time.
    EXPECT_EQ(RegCloseKey(held.release()), ERROR_SUCCESS);

    // A null subkey clears the key's contents and keeps the key.
    Key tree;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tree", 0, KEY_ALL_ACCESS, tree.out()),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(tree.get(), u"x", REG_SZ, Bytes(u"1")), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(tree.get(), nullptr), ERROR_SUCCESS);
    // Starting at 9 makes a zero below proof that the call filled the counts in.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(tree.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
    // Roots cannot be deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_USERS, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED);
}

// Writes on one side of the view and reads on the other, in both directions, with different case
// in the paths.
TEST(Registry, ClassesRootIsTheLocalMachineClassesKey) {
    const char16_t* clsid = u"CLSID\\{B9E69A43-FEED-4EA5-8274-E96E51231C27}";
    ASSERT_EQ(platform::reg::SetString(HKEY_CLASSES_ROOT, clsid, u"", u"Watchdog"), ERROR_SUCCESS);
    EXPECT_EQ(platform::reg::GetString(
                  HKEY_LOCAL_MACHINE,
                  u"SOFTWARE\\Classes\\CLSID\\{b9e69a43-feed-4ea5-8274-e96e51231c27}", u""),
              u"Watchdog");
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Classes\\AppID\\x", u"n", 7),
              ERROR_SUCCESS);
    EXPECT_EQ(platform::reg::GetDword(HKEY_CLASSES_ROOT, u"AppID\\X", u"N"), 7u);
    // The exact list holds only if nothing else has been written under the classes key in this
    // registry.
    EXPECT_EQ(platform::reg::SubKeys(HKEY_CLASSES_ROOT, u""),
              (std::vector<std::u16string>{u"AppID", u"CLSID"}));
    // The other roots are separate trees.
    EXPECT_FALSE(platform::reg::GetDword(HKEY_CURRENT_USER, u"Software\\Classes\\AppID\\x", u"n"));

    // Creating through the view brings the classes key back after it was removed.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_SUCCESS);
    // With the classes key gone the view lists as empty.
    EXPECT_TRUE(platform::reg::SubKeys(HKEY_CLASSES_ROOT, u"").empty());
    ASSERT_EQ(platform::reg::SetString(HKEY_CLASSES_ROOT, u"Again", u"", u"back"), ERROR_SUCCESS);
    EXPECT_EQ(platform::reg::GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Again", u""),
              u"back");
}

// A handle can do what it was opened for and no more, even though the same process created the key
// with full access.
TEST(Registry, HandleAccessRightsAreEnforced) {
    {
        Key k;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Rights", &k), ERROR_SUCCESS);
        ASSERT_EQ(Set(k.get(), u"v", REG_SZ, Bytes(u"1")), ERROR_SUCCESS);
    }
    Key reader;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, KEY_READ, reader.out()),
              ERROR_SUCCESS);
    DWORD cb = 0;
    // Asking for the size alone already needs the right to query, as the write-only handle below
    // shows from the other side.
    EXPECT_EQ(RegQueryValueExW(reader.get(), u"v", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(Set(reader.get(), u"v", REG_SZ, Bytes(u"2")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader.get(), u"v"), ERROR_ACCESS_DENIED);
    Key child;
    // The rights of the parent handle decide here: the default full access asked for the new key
    // does not help.
    EXPECT_EQ(Create(reader.get(), u"New", &child), ERROR_ACCESS_DENIED);

    Key writer;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Rights", 0, KEY_SET_VALUE, writer.out()),
        ERROR_SUCCESS);
    EXPECT_EQ(Set(writer.get(), u"v", REG_SZ, Bytes(u"2")), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(writer.get(), u"v", nullptr, nullptr, nullptr, &cb),
              ERROR_ACCESS_DENIED);
    WCHAR name[8];
    DWORD cch = 8;
    EXPECT_EQ(RegEnumKeyExW(writer.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);

    // Taken out of the Key so that it can be closed twice by hand: the second close must be
    // refused.
    HKEY closed = writer.release();
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

// The same path holds 1 under the first root and 2 under the second, so the number read tells
// which database answered.
TEST(Registry, FollowsAChangeOfMachineRoot) {
    const std::string first = platform::testing::TestRoot();
    const std::string second = first + "/other-root";
    std::filesystem::create_directories(second);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Where", u"root", 1),
              ERROR_SUCCESS);
    Key held;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Where", 0, KEY_READ, held.out()),
              ERROR_SUCCESS);

    // Nothing is reopened or reset by hand; the next registry call has to notice the new value of
    // TVG_ROOT.
    setenv("TVG_ROOT", second.c_str(), 1);
    EXPECT_FALSE(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Where", u"root"));
    EXPECT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Where", u"root", 2),
              ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(second + "/registry.db"));
    // The old handle names a row of the other database.
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(held.get(), u"root", nullptr, nullptr, nullptr, &cb),
              ERROR_KEY_DELETED);

    setenv("TVG_ROOT", first.c_str(), 1);
    // Back at the first root the value is still 1, so the write of 2 went to the second database
    // alone.
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Where", u"root"), 1u);
}

TEST(Registry, ThreadsShareOneConnectionSafely) {
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::jthread> threads;
    // Threads count their failures here and the main thread checks the sum after joining.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                // The key is opened and closed on each pass, so opening and closing handles runs
                // in parallel as well as writing.
                Key k;
                std::u16string sub = u"Software\\Threads\\t" + platform::ToUtf16(std::to_string(t));
                if (Create(HKEY_LOCAL_MACHINE, sub.c_str(), &k) != ERROR_SUCCESS ||
                    platform::reg::SetDword(k.get(), u"", platform::ToUtf16(std::to_string(i)),
                                            DWORD(i)) != ERROR_SUCCESS)
                    ++failures;
            }
        });
    // failures is declared after threads and is therefore destroyed first. Joining here ends the
    // threads' use of it before it is read or destroyed.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        Key k;
        std::u16string sub = u"Software\\Threads\\t" + platform::ToUtf16(std::to_string(t));
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, k.out()),
                  ERROR_SUCCESS);
        // Each thread wrote the names 0 to 49 into its own key, so a lost write shows as a count
        // below 50.
        EXPECT_EQ(EnumValues(k.get()).size(), size_t(kEach));
    }
}

// The change stamp moves for every writer (this process, another process, another
// machine root) and never for a read; the statements the connection keeps read what
// another process wrote since.
TEST(Registry, ChangeStampAndKeptStatementsFollowEveryWriter) {
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v", 1),
              ERROR_SUCCESS);
    const std::uint64_t first = platform::reg::ChangeStamp();
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v"), 1u);
    // The read in between must leave the stamp as it was.
    EXPECT_EQ(platform::reg::ChangeStamp(), first);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        std::_Exit(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v", 2) ==
                           ERROR_SUCCESS
                       ? 0
                       : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::uint64_t second = platform::reg::ChangeStamp();
    // The child's write has to show in the parent's stamp, although the parent wrote nothing
    // itself.
    EXPECT_NE(second, first);
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v"), 2u);
    EXPECT_EQ(platform::reg::ChangeStamp(), second);

    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v", 3),
              ERROR_SUCCESS);
    const std::uint64_t third = platform::reg::ChangeStamp();
    EXPECT_NE(third, second);

    const std::string root = platform::testing::TestRoot();
    const std::string other = root + "/stamp-root";
    std::filesystem::create_directories(other);
    setenv("TVG_ROOT", other.c_str(), 1);
    // The stamp must differ as soon as the root does, before anything is read from the new one.
    EXPECT_NE(platform::reg::ChangeStamp(), third);
    EXPECT_FALSE(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v"));
    setenv("TVG_ROOT", root.c_str(), 1);
    // After the switch back, the last value written under the first root is read again.
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Stamp", u"v"), 3u);
}

// Child mode of the multi-process test: when started with TVG_REG_CHILD_ROOT the
// test binary writes its share of values into that root and exits before main.
constexpr int kValuesPerChild = 150;

// Returns 0 in an ordinary run, when the two variables are not both set. Otherwise it does the
// child's work and never returns, so no test runs in that process.
int RunChildIfAsked() {
    const char* root = std::getenv("TVG_REG_CHILD_ROOT");
    const char* id = std::getenv("TVG_REG_CHILD_ID");
    if (!root || !id) return 0;
    // Set before the first registry call, so that the child works on the parent's database.
    setenv("TVG_ROOT", root, 1);
    int failures = 0;
    for (int i = 0; i < kValuesPerChild; ++i) {
        // The child's id is part of the name, so children add values side by side without
        // overwriting each other: child 1 at step 10 writes p1_10.
        std::u16string name =
            u"p" + platform::ToUtf16(id) + u"_" + platform::ToUtf16(std::to_string(i));
        // Steps are spread over seven keys, k0 to k6, that the children share; step 10 goes to k3.
        // They thus also compete to create the same keys.
        std::u16string sub = u"Software\\Race\\k" + platform::ToUtf16(std::to_string(i % 7));
        if (platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Race", name, DWORD(i)) !=
            ERROR_SUCCESS)
            ++failures;
        if (platform::reg::SetString(HKEY_LOCAL_MACHINE, sub, name, u"x") != ERROR_SUCCESS)
            ++failures;
    }
    std::_Exit(failures == 0 ? 0 : 1);
}
// The initializer runs before main, which is what turns the process into a child. Whatever
// RunChildIfAsked calls must therefore already work at that point.
const int g_childMode = RunChildIfAsked();

TEST(Registry, WritersInSeveralProcessesLoseNothing) {
    constexpr int kChildren = 3;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("TVG_REG_CHILD_ROOT", platform::testing::TestRoot().c_str(), 1);
            setenv("TVG_REG_CHILD_ID", std::to_string(c).c_str(), 1);
            // Starting the binary afresh gives the child its own database connection; an SQLite
            // connection must not be carried across fork.
            execl("/proc/self/exe", "registry-child", static_cast<char*>(nullptr));
            // Reached only if execl fails. The parent then sees status 127 and fails the test.
            _exit(127);
        }
        pids.push_back(pid);
    }
    // Each child is waited for before counting, so the totals below are final.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Key race;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Race", 0, KEY_READ, race.out()),
              ERROR_SUCCESS);
    // 3 children with 150 names each must leave 450 values in the shared key.
    EXPECT_EQ(EnumValues(race.get()).size(), size_t(kChildren * kValuesPerChild));
    EXPECT_EQ(platform::reg::SubKeys(race.get(), u"").size(), 7u);
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kValuesPerChild; ++i) {
            std::u16string name = u"p" + platform::ToUtf16(std::to_string(c)) + u"_" +
                                  platform::ToUtf16(std::to_string(i));
            ASSERT_EQ(platform::reg::GetDword(race.get(), u"", name), DWORD(i));
        }
}

// Reader mode: with TVG_REG_READER_ROOT set, the test binary answers one line per
// command from stdin, so that a second process keeps what it read between a writer's
// steps. "get <key> <name>" answers the DWORD or "error <code>"; "hold <key>" opens a
// handle that "held <name>" reads through; "set <key> <name> <n>" writes.
int RunReaderIfAsked() {
    const char* root = std::getenv("TVG_REG_READER_ROOT");
    if (!root) return 0;
    setenv("TVG_ROOT", root, 1);
    char line[512];
    HKEY held = nullptr;
    while (std::fgets(line, sizeof line, stdin)) {
        // Zeroed so that a field missing from the line reads as an empty string. The widths in the
        // format leave one byte for the terminator in each array.
        char verb[16] = {}, key[256] = {}, name[128] = {};
        unsigned value = 0;
        // n tells how many fields were present, and each branch below checks it. Fields are split
        // at white space, so keys and names in commands cannot contain any.
        const int n = std::sscanf(line, "%15s %255s %127s %u", verb, key, name, &value);
        std::u16string k = platform::ToUtf16(key), v = platform::ToUtf16(name);
        // Commands write paths with slashes: Software/Kept becomes Software\Kept.
        for (char16_t& c : k)
            if (c == u'/') c = u'\\';
        auto answer = [](LSTATUS st, DWORD d) {
            if (st == ERROR_SUCCESS)
                std::printf("%u\n", unsigned(d));
            else
                std::printf("error %ld\n", long(st));
        };
        DWORD d = 0, cb = sizeof d;
        if (n >= 3 && std::strcmp(verb, "get") == 0) {
            Key h;
            LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_READ, h.out());
            if (st == ERROR_SUCCESS)
                st = RegQueryValueExW(h.get(), v.c_str(), nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&d), &cb);
            answer(st, d);
        } else if (n >= 2 && std::strcmp(verb, "hold") == 0) {
            // A new hold replaces the old one, so the earlier handle is closed first.
            if (held) RegCloseKey(held);
            held = nullptr;
            answer(RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_READ, &held), 0);
        } else if (n >= 2 && std::strcmp(verb, "held") == 0) {
            // This command has no key, so its value name is the second word on the line and was
            // parsed into key.
            const std::u16string held_name = platform::ToUtf16(key);
            const LSTATUS st = RegQueryValueExW(held, held_name.c_str(), nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(&d), &cb);
            answer(st, d);
        } else if (n == 4 && std::strcmp(verb, "set") == 0) {
            // A successful write answers with the number written, so "set Software/Kept v 5"
            // yields "5".
            answer(platform::reg::SetDword(HKEY_LOCAL_MACHINE, k, v, value), value);
        } else {
            std::printf("bad\n");
        }
        // Output to a pipe is buffered, so without the flush the parent would wait for an answer
        // that never left this process.
        std::fflush(stdout);
    }
    std::_Exit(0);
}
const int g_readerMode = RunReaderIfAsked();

// A second process that has read a value, a missing value, a missing key and a key
// through a held handle sees every change another process commits at once, whichever
// of them writes, and this process sees the other's writes the same way.
TEST(Registry, WhatAProcessKeepsFollowsEveryOtherProcesssWrites) {
    // One pipe carries commands to the child and the other brings its answers back.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        // The pipe ends now live on as stdin and stdout. Were the child to keep its copy of
        // toChild[1], it would never see the end of its own input.
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        setenv("TVG_REG_READER_ROOT", platform::testing::TestRoot().c_str(), 1);
        execl("/proc/self/exe", "registry-reader", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    // With this end closed in the parent, the death of the child ends the input, and ask() returns
    // "no answer" instead of waiting forever.
    close(fromChild[1]);
    FILE* out = fdopen(toChild[1], "w");
    FILE* in = fdopen(fromChild[0], "r");
    ASSERT_TRUE(out && in);
    // Sends one command and waits for its one line. Questions and answers must alternate strictly,
    // or later answers would be matched to the wrong question.
    auto ask = [&](const std::string& command) {
        std::fprintf(out, "%s\n", command.c_str());
        std::fflush(out);
        char line[64] = {};
        if (!std::fgets(line, sizeof line, in)) return std::string("no answer");
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    };
    // Built in the form the reader prints, so answers can be compared as text.
    const std::string missing = "error " + std::to_string(ERROR_FILE_NOT_FOUND);
    const std::string deleted = "error " + std::to_string(ERROR_KEY_DELETED);
    auto set = [](const char16_t* key, const char16_t* name, DWORD value) {
        return platform::reg::SetDword(HKEY_LOCAL_MACHINE, key, name, value);
    };

    // These questions make the reader look up each kind of thing that later changes: a value, a
    // missing value, a missing key and a held handle.
    ASSERT_EQ(set(u"Software\\Kept", u"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(ask("get Software/Kept v"), "1");
    EXPECT_EQ(ask("get Software/Kept w"), missing);
    EXPECT_EQ(ask("get Software/Kept/Later v"), missing);
    EXPECT_EQ(ask("hold Software/Kept"), "0");
    EXPECT_EQ(ask("held v"), "1");
    // Read again with nothing written in between: the same answers.
    EXPECT_EQ(ask("get Software/Kept v"), "1");
    EXPECT_EQ(ask("get Software/Kept/Later v"), missing);

    // write runs in this process and must succeed; question then goes to the reader, whose reply
    // must equal answer.
    struct Step {
        const char* what;
        std::function<LSTATUS()> write;
        const char* question;
        std::string answer;
    };
    // The steps build on each other and must keep their order. The second writes nothing and looks
    // at the first change through the held handle; w is deleted after it was added; the whole key
    // goes before it is made again with 4.
    const Step steps[] = {
        {"a changed value", [&] { return set(u"Software\\Kept", u"v", 2); }, "get Software/Kept v",
         "2"},
        {"the same through a held handle", [] { return LSTATUS(ERROR_SUCCESS); }, "held v", "2"},
        {"a value that was missing", [&] { return set(u"Software\\Kept", u"w", 7); },
         "get Software/Kept w", "7"},
        {"a key that was missing", [&] { return set(u"Software\\Kept\\Later", u"v", 3); },
         "get Software/Kept/Later v", "3"},
        {"a deleted value",
         [] {
             Key k;
             LSTATUS st =
                 RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kept", 0, KEY_ALL_ACCESS, k.out());
             return st == ERROR_SUCCESS ? RegDeleteValueW(k.get(), u"w") : st;
         },
         "get Software/Kept w", missing},
        {"a deleted key", [] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Kept"); },
         "held v", deleted},
        {"a key made again", [&] { return set(u"Software\\Kept", u"v", 4); }, "get Software/Kept v",
         "4"},
    };
    for (const Step& s : steps) {
        // A failed write ends the test, since the later steps rest on it.
        ASSERT_EQ(s.write(), ERROR_SUCCESS) << s.what;
        EXPECT_EQ(ask(s.question), s.answer) << s.what;
    }

    // The other way round: this process keeps what it read, the other one writes.
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"v"), 4u);
    // x is looked up while it is missing, so that the reader's later write of it has an earlier
    // miss to overturn.
    EXPECT_FALSE(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"x"));
    EXPECT_EQ(ask("set Software/Kept v 5"), "5");
    EXPECT_EQ(ask("set Software/Kept x 6"), "6");
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"v"), 5u);
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Kept", u"x"), 6u);

    // Closing the command pipe ends the reader's loop. It has to come before waitpid, which would
    // otherwise wait for a process that is itself waiting for input.
    std::fclose(out);
    std::fclose(in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A database put back from a copy, as the installer's rollback does it, is read
// again by a process that kept what it read, once the restorer has said so.
TEST(Registry, ADatabaseCopiedBackIsReadAgain) {
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Copied", u"v", 1),
              ERROR_SUCCESS);
    const std::string db = platform::testing::TestRoot() + "/registry.db";
    const std::string copy = platform::testing::TestRoot() + "/registry-copy.db";
    // Copies one database into another through SQLite's backup interface, which also takes in
    // committed changes still in the write-ahead file; copying registry.db alone could miss them.
    auto backup = [](const std::string& from, const std::string& to) {
        sqlite3 *src = nullptr, *dst = nullptr;
        bool ok = sqlite3_open(from.c_str(), &src) == SQLITE_OK &&
                  sqlite3_open(to.c_str(), &dst) == SQLITE_OK;
        if (ok) {
            // On the way back the target is the database the registry has open, so the copy waits
            // up to 10 seconds for a lock.
            sqlite3_busy_timeout(dst, 10000);
            sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
            // -1 copies all pages in one step, so anything other than SQLITE_DONE counts as
            // failure.
            ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
            // Finished before the connections close, because a backup still in progress would keep
            // them from closing.
            if (b) sqlite3_backup_finish(b);
        }
        // Runs after a failed open too, since SQLite may hand out a connection even then; closing
        // a null one does nothing.
        sqlite3_close(src);
        sqlite3_close(dst);
        return ok;
    };
    ASSERT_TRUE(backup(db, copy));
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Copied", u"v", 2),
              ERROR_SUCCESS);
    const std::uint64_t stamp = platform::reg::ChangeStamp();
    // Reads the 2 before the copy is put back, so there is an older answer that the restored
    // database must replace.
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Copied", u"v"), 2u);
    ASSERT_TRUE(backup(copy, db));
    // The copy back went through a separate SQLite connection and not through the registry's own
    // calls, so the registry is told of it here; the new stamp and the old value 1 must follow.
    platform::reg::NoteWrittenOutside();
    EXPECT_NE(platform::reg::ChangeStamp(), stamp);
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Copied", u"v"), 1u);
    std::filesystem::remove(copy);
}

}  // namespace
