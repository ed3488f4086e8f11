/*
 * Turns Keychain dictionaries into libsecret items and back, over a blocking connection to the
 * session's Secret Service. The connecting call checks for a bus, opens the service and does one
 * trial load, so a caller gets an object only if its items could be read at that moment. Loading
 * searches with an empty attribute table and rebuilds a dictionary from each item's attributes and
 * value. Saving works on the difference between two lists, clearing first and storing second, and
 * both directions share one schema and one list of kept keys.
 */
#include "apple/keychain_secret_service.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "apple/session_bus.h"
#include "base/log.h"

namespace apple {
namespace {

base::log::Logger& keychain_logger() {
  static base::log::Logger l = base::log::get("sim_apple::security");
  return l;
}

// The attributes kept in the service, in the schema's order.
constexpr const char* kKept[] = {kSecClass, kSecAttrService, kSecAttrServer, kSecAttrAccount,
                                 kSecAttrLabel};

// With SECRET_SCHEMA_NONE the schema's name takes part in matching, so a search with no attributes
// still finds only items stored under this name. The null entry ends the attribute list. The keys
// here and in kKept must agree, since kKept decides what is written and read back.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.fenlameet.Keychain",
                                 SECRET_SCHEMA_NONE,
                                 {{kSecClass, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kSecAttrService, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kSecAttrServer, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kSecAttrAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kSecAttrLabel, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns a string table whose keys and values are both released with g_free, so whatever is inserted
// must be a g_strdup copy. Pass it by reference: a copy would drop the same table twice.
struct HashTable {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~HashTable() { g_hash_table_unref(t); }
};

// Attributes that are absent or not strings are skipped. The item's value is not among them; save
// passes it separately as a SecretValue.
void fill(HashTable& h, const SecDictionary& item) {
  for (const char* key : kKept) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    if (auto* s = std::get_if<std::string>(&it->second))
      g_hash_table_insert(h.t, g_strdup(key), g_strdup(s->c_str()));
  }
}

// The message of a failed call, never carrying a value.
std::string message_of(GError* error) {
  // Takes ownership of the error and frees it, so the caller's pointer is dead afterwards. The
  // text is copied out first.
  std::string m = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return m;
}

// Compares whole dictionaries, value included, so an item whose value alone changed counts as a
// different item.
bool contains(const std::vector<SecDictionary>& items, const SecDictionary& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

struct SecretServiceKeychain::Impl {
  SecretService* service = nullptr;
  ~Impl() {
    if (service) g_object_unref(service);
  }
};

SecretServiceKeychain::SecretServiceKeychain(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
SecretServiceKeychain::~SecretServiceKeychain() = default;

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect() {
  if (!session_bus_known()) {
    keychain_logger().info("no session bus for the Secret Service");
    return nullptr;
  }
  GError* error = nullptr;
  // Asked first so that a machine without a bus fails here rather than trying to start one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    keychain_logger().info("no session bus for the Secret Service: {}", message_of(error));
    return nullptr;
  }
  // The connection was wanted only as a probe, so its reference is dropped at once.
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    keychain_logger().info("no Secret Service answers: {}", message_of(error));
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->service = service;
  std::unique_ptr<SecretServiceKeychain> out(new SecretServiceKeychain(std::move(impl)));
  // The items are thrown away; the trial load only shows that the collection can be unlocked and
  // read.
  if (!out->load()) return nullptr;
  return out;
}

std::optional<std::vector<SecDictionary>> SecretServiceKeychain::load() {
  HashTable none;
  GError* error = nullptr;
  // ALL asks for every match instead of one, and UNLOCK tries to open locked items. LOAD_SECRETS
  // fetches the values along with them; without it the loop below would find no value and take the
  // items for locked.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  GList* found =
      secret_service_search_sync(impl_->service, schema(), none.t, flags, nullptr, &error);
  if (error) {
    keychain_logger().info("Secret Service items cannot be read: {}", message_of(error));
    return std::nullopt;
  }
  std::vector<std::pair<guint64, SecDictionary>> items;
  bool locked = false;
  for (GList* l = found; l; l = l->next) {
    auto* secret_item = static_cast<SecretItem*>(l->data);
    SecretValue* value = secret_item_get_secret(secret_item);
    // One item without a value fails the whole load, so a caller does not take a partial list for
    // the full one. The loop still runs on, and the list is freed before returning.
    if (!value) {
      locked = true;
      continue;
    }
    SecDictionary item;
    GHashTable* attributes = secret_item_get_attributes(secret_item);
    for (const char* key : kKept) {
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(attributes, key)))
        item[key] = std::string(v);
    }
    g_hash_table_unref(attributes);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built from pointer and length, so values holding zero bytes come through whole.
    item[kSecValueData] = NSData(std::vector<std::uint8_t>(bytes, bytes + length));
    secret_value_unref(value);
    items.emplace_back(secret_item_get_created(secret_item), std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  if (locked) {
    keychain_logger().info("Secret Service collection stays locked");
    return std::nullopt;
  }
  // The stable sort keeps the search's order for equal creation times: 100, 100, 90 becomes 90
  // followed by the two 100s as they were found.
  std::stable_sort(items.begin(), items.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<SecDictionary> out;
  for (auto& [created, item] : items) out.push_back(std::move(item));
  return out;
}

bool SecretServiceKeychain::save(const std::vector<SecDictionary>& before,
                                 const std::vector<SecDictionary>& after) {
  // Clearing must come before storing. If account "a" changes its value from 1 to 2, neither list
  // contains the other's item, so the old one is cleared and the new one stored under the same
  // attributes; in the reverse order the clear would match the item just stored. A failure returns
  // at once, leaving the steps already done in place.
  for (auto& item : before) {
    if (contains(after, item)) continue;
    HashTable attributes;
    fill(attributes, item);
    GError* error = nullptr;
    secret_service_clear_sync(impl_->service, schema(), attributes.t, nullptr, &error);
    if (error) {
      keychain_logger().warn("Secret Service item could not be removed: {}", message_of(error));
      return false;
    }
  }
  for (auto& item : after) {
    if (contains(before, item)) continue;
    HashTable attributes;
    fill(attributes, item);
    std::string label = "Fenla";
    if (auto it = item.find(kSecAttrLabel); it != item.end())
      if (auto* s = std::get_if<std::string>(&it->second)) label = *s;
    NSData data;
    if (auto it = item.find(kSecValueData); it != item.end())
      if (auto* d = std::get_if<NSData>(&it->second)) data = *d;
    SecretValue* value = secret_value_new(
        data.length() ? reinterpret_cast<const gchar*>(data.bytes()) : "",
                                          gssize(data.length()), "application/octet-stream");
    GError* error = nullptr;
    secret_service_store_sync(impl_->service, schema(), attributes.t, SECRET_COLLECTION_DEFAULT,
                              label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (error) {
      keychain_logger().warn("Secret Service item could not be stored: {}", message_of(error));
      return false;
    }
  }
  return true;
}

}  // namespace apple
