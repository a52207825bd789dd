#include "platform/registry/registry_store.h"
#include "platform/base/fault_injection.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__clang__)
#define VEXA_REG_TSA(x) __attribute__((x))
#else
#define VEXA_REG_TSA(x)
#endif

namespace vexa::registry {
namespace {

// A std::mutex the thread-safety analysis can see.
class VEXA_REG_TSA(capability("mutex")) Mutex {
public:
    void lock() VEXA_REG_TSA(acquire_capability()) { m_.lock(); }
    void unlock() VEXA_REG_TSA(release_capability()) { m_.unlock(); }

private:
    std::mutex m_;
};

class VEXA_REG_TSA(scoped_lockable) Guard {
public:
    explicit Guard(Mutex& m) VEXA_REG_TSA(acquire_capability(m)) : m_(m) { m_.lock(); }
    ~Guard() VEXA_REG_TSA(release_capability()) { m_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Mutex& m_;
};

constexpr int kSchemaVersion = 1;
// SQLite's own busy handler waits this long for a lock before giving up...
constexpr int kBusyTimeoutMs = 2000;
// ...and a whole transaction that still met a lock is retried this many times.
constexpr int kBusyRetries = 8;
constexpr std::int64_t kRootId = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id     INTEGER PRIMARY KEY,
    parent INTEGER NOT NULL,
    name   TEXT NOT NULL,
    fold   TEXT NOT NULL,
    UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
    id   INTEGER PRIMARY KEY,
    key  INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data,
    UNIQUE(key, fold));
CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');
)sql";

bool isBusy(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Error errorOf(int rc) {
    return isBusy(rc) ? Error::Busy : Error::Io;
}

// Case folding of names: ASCII letters to upper case, everything else as is. Names
// are compared and ordered by their folded UTF-8 bytes.
std::string fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// Splits a key path into its components; the empty path (the root) gives none.
Result<std::vector<std::string_view>, Error> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '\\')
        return Err{Error::InvalidArgument};
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    if (path.empty())
        return parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('\\', start);
        std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || codePoints(part) > kMaxKeyNameLength ||
            part.find('\0') != std::string_view::npos) {
            return Err{Error::InvalidArgument};
        }
        if (parts.size() == kMaxKeyDepth)
            return Err{Error::InvalidArgument};
        parts.push_back(part);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

bool validValueName(std::string_view name) {
    return codePoints(name) <= kMaxValueNameLength && name.find('\0') == std::string_view::npos;
}

// One cached statement in use: bindings are cleared and the statement reset when
// the use ends, so no statement keeps a read lock past its call.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int i, std::int64_t v) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Use& bind(int i, std::string_view v) {
        if (rc_ == SQLITE_OK) {
            rc_ = sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                                    SQLITE_TRANSIENT);
        }
        return *this;
    }
    Use& bindBlob(int i, const std::vector<std::uint8_t>& v) {
        if (rc_ == SQLITE_OK) {
            rc_ = v.empty() ? sqlite3_bind_zeroblob(s_, i, 0)
                            : sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()),
                                                SQLITE_TRANSIENT);
        }
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() {
        if (rc_ != SQLITE_OK)
            return rc_;
        return sqlite3_step(s_);
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    std::string text(int col) const {
        const unsigned char* p = sqlite3_column_text(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                 : std::string();
    }
    std::vector<std::uint8_t> blob(int col) const {
        const void* p = sqlite3_column_blob(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        if (!p || n <= 0)
            return {};
        auto* b = static_cast<const std::uint8_t*>(p);
        return std::vector<std::uint8_t>(b, b + n);
    }

private:
    sqlite3_stmt* s_;
    int rc_ = SQLITE_OK;
};

// Statements the store keeps prepared, by number.
enum Stmt : int {
    kBeginRead,
    kBeginWrite,
    kCommit,
    kRollback,
    kFindKey,
    kInsertKey,
    kSubkeyAt,
    kAllSubkeys,
    kAllSubkeyIds,
    kCountSubkeys,
    kCountValues,
    kHasSubkey,
    kFindValue,
    kValueAt,
    kAllValues,
    kAllSubkeyValues,
    kUpdateValue,
    kInsertValue,
    kDeleteValue,
    kDeleteKeyValues,
    kDeleteKeyRow,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kStmtCount
};

constexpr const char* kSql[kStmtCount] = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2",
    "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold",
    "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY fold",
    "SELECT count(*) FROM keys WHERE parent = ?1",
    "SELECT count(*) FROM vals WHERE key = ?1",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id",
    "SELECT k.id, v.name, v.type, v.data FROM keys k JOIN vals v ON v.key = k.id "
    "WHERE k.parent = ?1 ORDER BY k.fold, v.id",
    "UPDATE vals SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2",
    "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)",
    "DELETE FROM vals WHERE key = ?1 AND fold = ?2",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent "
    "= sub.id) DELETE FROM vals WHERE key IN sub",
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent "
    "= sub.id) DELETE FROM keys WHERE id IN sub",
};

// Reads the type and data columns at `col`, `col + 1` of the current row.
Result<Value, Error> readValue(const Use& u, int col) {
    switch (static_cast<ValueType>(u.integer(col))) {
        case ValueType::Sz:
            return Value::sz(u.text(col + 1));
        case ValueType::Dword:
            return Value::dword(static_cast<std::uint32_t>(u.integer(col + 1)));
        case ValueType::Binary:
            return Value::binary(u.blob(col + 1));
    }
    return Err{Error::Io};  // a kind this store never writes
}

bool validType(ValueType t) {
    return t == ValueType::Sz || t == ValueType::Dword || t == ValueType::Binary;
}

// The connection and its cached statements. Reached only through
// Store::Impl::transact, which holds the store's mutex for the whole use.
struct Conn {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmts[kStmtCount] = {};

    void close() {
        for (sqlite3_stmt*& s : stmts) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        sqlite3_close_v2(db);
        db = nullptr;
    }

    void finalizeAll() {
        for (sqlite3_stmt*& s : stmts) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }

    int prepareAll() {
        for (int i = 0; i < kStmtCount; ++i) {
            int rc =
                sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts[i], nullptr);
            if (rc != SQLITE_OK)
                return rc;
        }
        return SQLITE_OK;
    }

    Use use(Stmt s) { return Use(stmts[s]); }

    int exec1(Stmt s) {
        Use u = use(s);
        int rc = u.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // Key id of a path; NotFound when any component is missing.
    Result<std::int64_t, Error> resolve(const std::vector<std::string_view>& parts) {
        std::int64_t id = kRootId;
        for (std::string_view part : parts) {
            Use u = use(kFindKey);
            int rc = u.bind(1, id).bind(2, fold(part)).step();
            if (rc == SQLITE_DONE)
                return Err{Error::NotFound};
            if (rc != SQLITE_ROW)
                return Err{errorOf(rc)};
            id = u.integer(0);
        }
        return id;
    }

    // Finds or creates every component of a path below the root; gives the key id
    // and whether the last component was created. Inside a write transaction.
    Result<std::pair<std::int64_t, Disposition>, Error> create(
        const std::vector<std::string_view>& parts) {
        std::int64_t id = kRootId;
        Disposition last = Disposition::Existed;
        for (std::string_view part : parts) {
            std::string folded = fold(part);
            int rc;
            {
                Use u = use(kFindKey);
                rc = u.bind(1, id).bind(2, folded).step();
                if (rc == SQLITE_ROW) {
                    id = u.integer(0);
                    last = Disposition::Existed;
                    continue;
                }
            }
            if (rc != SQLITE_DONE)
                return Err{errorOf(rc)};
            Use ins = use(kInsertKey);
            rc = ins.bind(1, id).bind(2, part).bind(3, folded).step();
            if (rc != SQLITE_DONE)
                return Err{errorOf(rc)};
            id = sqlite3_last_insert_rowid(db);
            last = Disposition::Created;
        }
        return std::pair{id, last};
    }

    // Creates or replaces one value of key `id`; an existing value keeps its name
    // and place. Inside a write transaction. SQLITE_OK or the failing code.
    int set(std::int64_t id, std::string_view name, const Value& value) {
        std::string folded = fold(name);
        auto type = static_cast<std::int64_t>(value.type);
        auto bindData = [&](Use& u, int i) {
            switch (value.type) {
                case ValueType::Sz:
                    u.bind(i, value.text);
                    break;
                case ValueType::Dword:
                    u.bind(i, static_cast<std::int64_t>(value.number));
                    break;
                case ValueType::Binary:
                    u.bindBlob(i, value.bytes);
                    break;
            }
        };
        {
            Use u = use(kUpdateValue);
            u.bind(1, id).bind(2, folded).bind(3, type);
            bindData(u, 4);
            int rc = u.step();
            if (rc != SQLITE_DONE)
                return rc;
        }
        if (sqlite3_changes(db) > 0)
            return SQLITE_OK;
        Use u = use(kInsertValue);
        u.bind(1, id).bind(2, name).bind(3, folded).bind(4, type);
        bindData(u, 5);
        int rc = u.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    Result<std::int64_t, Error> count(Stmt s, std::int64_t id) {
        Use u = use(s);
        int rc = u.bind(1, id).step();
        if (rc != SQLITE_ROW)
            return Err{errorOf(rc)};
        return u.integer(0);
    }
};

}  // namespace

struct Store::Impl {
    std::filesystem::path file;
    // Guards the connection: one call at a time per Store. No other lock is taken
    // while it is held (SQLite's file locks are below it and never wait on it).
    Mutex mu;
    Conn conn VEXA_REG_TSA(guarded_by(mu));

    ~Impl() {
        Guard g(mu);
        conn.close();
    }

    // Runs `body(conn)` inside one transaction (a write transaction when `write`),
    // holding the mutex; commits on success and rolls back on any error. A
    // transaction that met another process's lock is rolled back and run again
    // from the start.
    template <typename T, typename F>
    Result<T, Error> transact(bool write, F&& body) {
        Guard g(mu);
        Conn& c = conn;
        for (int attempt = 0;; ++attempt) {
            int rc = c.exec1(write ? kBeginWrite : kBeginRead);
            if (rc == SQLITE_OK) {
                Result<T, Error> out = body(c);
                if (out.ok()) {
                    rc = c.exec1(kCommit);
                    if (rc == SQLITE_OK)
                        return out;
                } else if (out.error() != Error::Busy) {
                    c.exec1(kRollback);
                    return out;
                } else {
                    rc = SQLITE_BUSY;
                }
            }
            if (sqlite3_get_autocommit(c.db) == 0)
                c.exec1(kRollback);
            if (!isBusy(rc) || attempt >= kBusyRetries)
                return Err{errorOf(rc)};
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
        }
    }

    // Runs `body(conn, keyId)` for an existing key, in one transaction.
    template <typename T, typename F>
    Result<T, Error> onKey(std::string_view path, bool write, F&& body) {
        auto parts = splitPath(path);
        if (!parts)
            return Err{parts.error()};
        return transact<T>(write, [&](Conn& c) -> Result<T, Error> {
            auto id = c.resolve(*parts);
            if (!id)
                return Err{id.error()};
            return body(c, *id);
        });
    }
};

namespace {
// Status from a Result<bool, Error> used only for its success.
Status<Error> toStatus(const Result<bool, Error>& r) {
    if (r)
        return {};
    return Err{r.error()};
}
}  // namespace

const char* errorText(Error e) {
    switch (e) {
        case Error::NotFound:
            return "not found";
        case Error::NoMoreItems:
            return "no more items";
        case Error::InvalidArgument:
            return "invalid argument";
        case Error::HasSubkeys:
            return "key has subkeys";
        case Error::Busy:
            return "registry busy";
        case Error::Io:
            return "registry I/O error";
    }
    return "unknown error";
}

Value Value::sz(std::string s) {
    Value v;
    v.type = ValueType::Sz;
    v.text = std::move(s);
    return v;
}

Value Value::dword(std::uint32_t n) {
    Value v;
    v.type = ValueType::Dword;
    v.number = n;
    return v;
}

Value Value::binary(std::vector<std::uint8_t> b) {
    Value v;
    v.type = ValueType::Binary;
    v.bytes = std::move(b);
    return v;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const std::filesystem::path& Store::databasePath() const {
    return impl_->file;
}

Result<Store, Error> Store::open(const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec))
        return Err{Error::NotFound};
    if (fault::injected(fault::Site::Registry))
        return Err{Error::Io};
    auto impl = std::make_unique<Impl>();
    impl->file = root / kDatabaseName;
    Guard g(impl->mu);
    Conn& c = impl->conn;
    int rc = sqlite3_open_v2(
        impl->file.c_str(), &c.db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    if (rc != SQLITE_OK)
        return Err{errorOf(rc)};
    sqlite3_busy_timeout(c.db, kBusyTimeoutMs);

    // WAL lets readers go on while one process writes; NORMAL syncing keeps every
    // commit atomic across crashes (a power loss may only lose the last commits).
    // Switching a new file to WAL needs a moment alone with it, so it is retried.
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_exec(c.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                          nullptr, nullptr);
        if (rc == SQLITE_OK)
            break;
        if (!isBusy(rc) || attempt >= kBusyRetries)
            return Err{errorOf(rc)};
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
    }
    rc = c.prepareAll();
    if (rc == SQLITE_ERROR) {
        // A brand-new database has no tables yet to prepare against: create them
        // (in one transaction, so concurrent first opens agree), then prepare.
        c.finalizeAll();
        for (int attempt = 0;; ++attempt) {
            rc = sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(c.db, kSchema, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                std::string pragma = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
                rc = sqlite3_exec(c.db, pragma.c_str(), nullptr, nullptr, nullptr);
            }
            if (rc == SQLITE_OK)
                rc = sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                break;
            if (sqlite3_get_autocommit(c.db) == 0) {
                sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            if (!isBusy(rc) || attempt >= kBusyRetries)
                return Err{errorOf(rc)};
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (attempt + 1)));
        }
        rc = c.prepareAll();
    }
    if (rc != SQLITE_OK)
        return Err{errorOf(rc)};
    // A database laid out by a later version of this store is not touched.
    sqlite3_stmt* version = nullptr;
    rc = sqlite3_prepare_v2(c.db, "PRAGMA user_version", -1, &version, nullptr);
    int found = rc == SQLITE_OK && sqlite3_step(version) == SQLITE_ROW
                    ? sqlite3_column_int(version, 0)
                    : -1;
    sqlite3_finalize(version);
    if (found < 0 || found > kSchemaVersion)
        return Err{Error::Io};
    return Store(std::move(impl));
}

Result<Disposition, Error> Store::createKey(std::string_view path) {
    return writeKey(path, {});
}

Result<Disposition, Error> Store::writeKey(std::string_view path,
                                           const std::vector<NamedValue>& values) {
    using R = Result<Disposition, Error>;
    auto parts = splitPath(path);
    if (!parts)
        return Err{parts.error()};
    for (const NamedValue& v : values) {
        if (!validValueName(v.name) || !validType(v.value.type)) {
            return Err{Error::InvalidArgument};
        }
    }
    return impl_->transact<Disposition>(true, [&](Conn& c) {
        auto made = c.create(*parts);
        if (!made)
            return R(Err{made.error()});
        for (const NamedValue& v : values) {
            int rc = c.set(made->first, v.name, v.value);
            if (rc != SQLITE_OK)
                return R(Err{errorOf(rc)});
        }
        return R(made->second);
    });
}

Result<bool, Error> Store::keyExists(std::string_view path) {
    auto r = impl_->onKey<bool>(path, false,
                                [](Conn&, std::int64_t) { return Result<bool, Error>(true); });
    if (!r && r.error() == Error::NotFound)
        return false;
    return r;
}

Result<KeyInfo, Error> Store::keyInfo(std::string_view path) {
    using R = Result<KeyInfo, Error>;
    return impl_->onKey<KeyInfo>(path, false, [](Conn& c, std::int64_t id) {
        auto subkeys = c.count(kCountSubkeys, id);
        if (!subkeys)
            return R(Err{subkeys.error()});
        auto values = c.count(kCountValues, id);
        if (!values)
            return R(Err{values.error()});
        return R(
            KeyInfo{static_cast<std::uint32_t>(*subkeys), static_cast<std::uint32_t>(*values)});
    });
}

Result<std::string, Error> Store::enumKey(std::string_view path, std::uint32_t index) {
    using R = Result<std::string, Error>;
    return impl_->onKey<std::string>(path, false, [&](Conn& c, std::int64_t id) {
        Use u = c.use(kSubkeyAt);
        int rc = u.bind(1, id).bind(2, static_cast<std::int64_t>(index)).step();
        if (rc == SQLITE_ROW)
            return R(u.text(0));
        return R(Err{rc == SQLITE_DONE ? Error::NoMoreItems : errorOf(rc)});
    });
}

Result<std::vector<std::string>, Error> Store::listSubkeys(std::string_view path) {
    using R = Result<std::vector<std::string>, Error>;
    return impl_->onKey<std::vector<std::string>>(path, false, [](Conn& c, std::int64_t id) {
        std::vector<std::string> names;
        Use u = c.use(kAllSubkeys);
        u.bind(1, id);
        int rc;
        while ((rc = u.step()) == SQLITE_ROW)
            names.push_back(u.text(0));
        if (rc != SQLITE_DONE)
            return R(Err{errorOf(rc)});
        return R(std::move(names));
    });
}

Result<Value, Error> Store::queryValue(std::string_view path, std::string_view name) {
    if (!validValueName(name))
        return Err{Error::InvalidArgument};
    return impl_->onKey<Value>(path, false, [&](Conn& c, std::int64_t id) {
        Use u = c.use(kFindValue);
        int rc = u.bind(1, id).bind(2, fold(name)).step();
        if (rc == SQLITE_ROW)
            return readValue(u, 0);
        return Result<Value, Error>(Err{rc == SQLITE_DONE ? Error::NotFound : errorOf(rc)});
    });
}

Result<NamedValue, Error> Store::enumValue(std::string_view path, std::uint32_t index) {
    using R = Result<NamedValue, Error>;
    return impl_->onKey<NamedValue>(path, false, [&](Conn& c, std::int64_t id) {
        Use u = c.use(kValueAt);
        int rc = u.bind(1, id).bind(2, static_cast<std::int64_t>(index)).step();
        if (rc != SQLITE_ROW)
            return R(Err{rc == SQLITE_DONE ? Error::NoMoreItems : errorOf(rc)});
        auto v = readValue(u, 1);
        if (!v)
            return R(Err{v.error()});
        return R(NamedValue{u.text(0), std::move(*v)});
    });
}

Result<std::vector<NamedValue>, Error> Store::listValues(std::string_view path) {
    using R = Result<std::vector<NamedValue>, Error>;
    return impl_->onKey<std::vector<NamedValue>>(path, false, [](Conn& c, std::int64_t id) {
        std::vector<NamedValue> out;
        Use u = c.use(kAllValues);
        u.bind(1, id);
        int rc;
        while ((rc = u.step()) == SQLITE_ROW) {
            auto v = readValue(u, 1);
            if (!v)
                return R(Err{v.error()});
            out.push_back(NamedValue{u.text(0), std::move(*v)});
        }
        if (rc != SQLITE_DONE)
            return R(Err{errorOf(rc)});
        return R(std::move(out));
    });
}

Result<std::vector<KeyValues>, Error> Store::readSubkeys(std::string_view path) {
    using R = Result<std::vector<KeyValues>, Error>;
    return impl_->onKey<std::vector<KeyValues>>(path, false, [](Conn& c, std::int64_t id) {
        std::vector<std::pair<std::int64_t, std::string>> keys;
        {
            Use u = c.use(kAllSubkeyIds);
            u.bind(1, id);
            int rc;
            while ((rc = u.step()) == SQLITE_ROW)
                keys.emplace_back(u.integer(0), u.text(1));
            if (rc != SQLITE_DONE)
                return R(Err{errorOf(rc)});
        }
        // Every value of every subkey in one statement, in the subkeys' order.
        std::vector<KeyValues> out;
        out.reserve(keys.size());
        for (auto& [subkey, name] : keys)
            out.push_back(KeyValues{std::move(name), {}});
        Use u = c.use(kAllSubkeyValues);
        u.bind(1, id);
        std::size_t at = 0;
        int rc;
        while ((rc = u.step()) == SQLITE_ROW) {
            const std::int64_t subkey = u.integer(0);
            while (at < keys.size() && keys[at].first != subkey)
                ++at;
            if (at == keys.size())
                return R(Err{Error::Io});  // a row out of the subkeys' order
            auto v = readValue(u, 2);
            if (!v)
                return R(Err{v.error()});
            out[at].values.push_back(NamedValue{u.text(1), std::move(*v)});
        }
        if (rc != SQLITE_DONE)
            return R(Err{errorOf(rc)});
        return R(std::move(out));
    });
}

Result<std::uint64_t, Error> Store::othersChangeStamp() {
    Guard g(impl_->mu);
    Conn& c = impl_->conn;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c.db, "PRAGMA data_version", -1, &st, nullptr);
    std::uint64_t others = 0;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            others = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK)
        return Err{errorOf(rc)};
    return others;
}

Status<Error> Store::setValue(std::string_view path, std::string_view name, const Value& value) {
    return setValues(path, {NamedValue{std::string(name), value}});
}

Status<Error> Store::setValues(std::string_view path, const std::vector<NamedValue>& values) {
    for (const NamedValue& v : values) {
        if (!validValueName(v.name) || !validType(v.value.type))
            return Err{Error::InvalidArgument};
    }
    using R = Result<bool, Error>;
    return toStatus(impl_->onKey<bool>(path, true, [&](Conn& c, std::int64_t id) {
        for (const NamedValue& v : values) {
            int rc = c.set(id, v.name, v.value);
            if (rc != SQLITE_OK)
                return R(Err{errorOf(rc)});
        }
        return R(true);
    }));
}

Status<Error> Store::deleteValue(std::string_view path, std::string_view name) {
    if (!validValueName(name))
        return Err{Error::InvalidArgument};
    using R = Result<bool, Error>;
    return toStatus(impl_->onKey<bool>(path, true, [&](Conn& c, std::int64_t id) {
        Use u = c.use(kDeleteValue);
        int rc = u.bind(1, id).bind(2, fold(name)).step();
        if (rc != SQLITE_DONE)
            return R(Err{errorOf(rc)});
        if (sqlite3_changes(c.db) == 0)
            return R(Err{Error::NotFound});
        return R(true);
    }));
}

Status<Error> Store::deleteKey(std::string_view path) {
    using R = Result<bool, Error>;
    return toStatus(impl_->onKey<bool>(path, true, [](Conn& c, std::int64_t id) {
        if (id == kRootId)
            return R(Err{Error::InvalidArgument});
        {
            Use u = c.use(kHasSubkey);
            int rc = u.bind(1, id).step();
            if (rc == SQLITE_ROW)
                return R(Err{Error::HasSubkeys});
            if (rc != SQLITE_DONE)
                return R(Err{errorOf(rc)});
        }
        for (Stmt s : {kDeleteKeyValues, kDeleteKeyRow}) {
            Use u = c.use(s);
            int rc = u.bind(1, id).step();
            if (rc != SQLITE_DONE)
                return R(Err{errorOf(rc)});
        }
        return R(true);
    }));
}

Status<Error> Store::deleteTree(std::string_view path) {
    using R = Result<bool, Error>;
    return toStatus(impl_->onKey<bool>(path, true, [](Conn& c, std::int64_t id) {
        if (id == kRootId)
            return R(Err{Error::InvalidArgument});
        for (Stmt s : {kDeleteTreeValues, kDeleteTreeKeys}) {
            Use u = c.use(s);
            int rc = u.bind(1, id).step();
            if (rc != SQLITE_DONE)
                return R(Err{errorOf(rc)});
        }
        return R(true);
    }));
}

}  // namespace vexa::registry
