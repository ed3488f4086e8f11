/*
 * Reads, writes and deletes generic passwords through the Security framework, reporting each
 * outcome as a status rather than throwing. Every operation starts from the same class, service
 * and account query, so an item written under one pair is found again only under that pair.
 */
#include "fenla_desktop/shell/keychain.h"

#include <vector>

#include "apple/security.h"
#include "base/encoding.h"

namespace fenla_desktop::keychain {

namespace {

apple::SecDictionary item_query(std::string_view service, std::string_view account) {
  return {{apple::kSecClass, std::string(apple::kSecClassGenericPassword)},
          {apple::kSecAttrService, std::string(service)},
          {apple::kSecAttrAccount, std::string(account)}};
}

apple::NSData data_of(std::string_view value) {
  return apple::NSData(std::vector<std::uint8_t>(value.begin(), value.end()));
}

}  // namespace

Item read(std::string_view service, std::string_view account) {
  auto query = item_query(service, account);
  query[apple::kSecReturnData] = true;
  query[apple::kSecMatchLimit] = std::string(apple::kSecMatchLimitOne);
  apple::SecResult result;
  Item item{apple::SecItemCopyMatching(query, &result), {}};
  if (item.status == kSuccess) {
    // A success without data is turned into errSecDecode, so kSuccess from here means that value
    // holds the stored bytes.
    if (auto* data = std::get_if<apple::NSData>(&result))
      item.value.assign(data->vec().begin(), data->vec().end());
    else
      item.status = apple::errSecDecode;
  }
  return item;
}

std::optional<std::string> utf8_value(const Item& item) {
  // The stored bytes can be anything, so they are checked before being handed out as text. A
  // failed read and invalid UTF-8 both give none.
  if (item.status != kSuccess || !base::is_valid_utf8(item.value)) return std::nullopt;
  return item.value;
}

Status add(std::string_view service, std::string_view account, std::string_view value) {
  auto attributes = item_query(service, account);
  attributes[apple::kSecValueData] = data_of(value);
  return apple::SecItemAdd(attributes, nullptr);
}

Status write(std::string_view service, std::string_view account, std::string_view value) {
  // Updating first keeps an existing item and changes only its data. Only kItemNotFound leads on
  // to add; any other status, success included, is returned at once.
  Status status = apple::SecItemUpdate(item_query(service, account),
                                       {{apple::kSecValueData, data_of(value)}});
  if (status != kItemNotFound) return status;
  status = add(service, account, value);
  // Created by someone else between the two calls: replace theirs.
  if (status == kDuplicateItem)
    status = apple::SecItemUpdate(item_query(service, account),
                                  {{apple::kSecValueData, data_of(value)}});
  return status;
}

Status remove(std::string_view service, std::string_view account) {
  return apple::SecItemDelete(item_query(service, account));
}

std::string message(Status status) { return apple::SecCopyErrorMessageString(status); }

}  // namespace fenla_desktop::keychain
