#include "platform/registry/registry_store.h"

namespace vexa::registry {

struct Store::Impl {
    std::filesystem::path db;
};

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

Result<Store, Error> Store::open(const std::filesystem::path&) {
    return Err{Error::Io};
}
Result<Disposition, Error> Store::createKey(std::string_view) {
    return Err{Error::Io};
}
Result<bool, Error> Store::keyExists(std::string_view) {
    return Err{Error::Io};
}
Result<KeyInfo, Error> Store::keyInfo(std::string_view) {
    return Err{Error::Io};
}
Result<std::string, Error> Store::enumKey(std::string_view, std::uint32_t) {
    return Err{Error::Io};
}
Result<std::vector<std::string>, Error> Store::listSubkeys(std::string_view) {
    return Err{Error::Io};
}
Result<Value, Error> Store::queryValue(std::string_view, std::string_view) {
    return Err{Error::Io};
}
Result<NamedValue, Error> Store::enumValue(std::string_view, std::uint32_t) {
    return Err{Error::Io};
}
Result<std::vector<NamedValue>, Error> Store::listValues(std::string_view) {
    return Err{Error::Io};
}
Status<Error> Store::setValue(std::string_view, std::string_view, const Value&) {
    return Err{Error::Io};
}
Status<Error> Store::deleteValue(std::string_view, std::string_view) {
    return Err{Error::Io};
}
Status<Error> Store::deleteKey(std::string_view) {
    return Err{Error::Io};
}
Status<Error> Store::deleteTree(std::string_view) {
    return Err{Error::Io};
}
const std::filesystem::path& Store::databasePath() const {
    return impl_->db;
}

}  // namespace vexa::registry
