// The key store against a real secret service (gnome-keyring in the test session).
#include "platform/secret_keystore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace {

using tallow::platform::SecretKeyStore;

// A service name of its own per test, so runs and tests never see each other's items.
std::string test_service() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string("com.brastane.tallowmere.test.") + info->name();
}

// The stored item as the secret service sees it: its label and object path.
struct ItemFacts {
  int count = 0;
  std::string label;
  std::string path;
};

ItemFacts find_items(const std::string& service, const std::string& account) {
  ItemFacts facts;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return facts;
  }
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    ++facts.count;
    gchar* label = secret_item_get_label(item);
    facts.label = label ? label : "";
    g_free(label);
    facts.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  }
  g_list_free_full(items, g_object_unref);
  return facts;
}

TEST(SecretKeyStore, RoundTripStoreLookupReplaceClear) {
  SecretKeyStore store(test_service());
  const std::string account = "token-record";

  auto missing = store.get(account);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  const std::string first =
      R"({"access_token":"a1","refresh_token":"r1","expires_at":1,"email":"ü@x"})";
  auto stored = store.set(account, first);
  ASSERT_TRUE(stored.ok()) << stored.error();
  auto read = store.get(account);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, first);

  // One item, readable label, in the default (login) collection.
  ItemFacts facts = find_items(test_service(), account);
  EXPECT_EQ(facts.count, 1);
  EXPECT_EQ(facts.label, "Tallowmere Desktop (token-record)");
  EXPECT_EQ(facts.path.rfind("/org/freedesktop/secrets/collection/login/", 0), 0u) << facts.path;

  // Replacing keeps a single item with the new data.
  const std::string second = std::string("second\0with nul", 15);
  ASSERT_TRUE(store.set(account, second).ok());
  read = store.get(account);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, second);
  EXPECT_EQ(find_items(test_service(), account).count, 1);

  auto removed = store.remove(account);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  read = store.get(account);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->has_value());

  removed = store.remove(account);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST(SecretKeyStore, AccountsAndServicesAreSeparate) {
  SecretKeyStore store(test_service());
  SecretKeyStore other(test_service() + ".other");
  ASSERT_TRUE(store.set("one", "1").ok());
  ASSERT_TRUE(store.set("two", "2").ok());
  ASSERT_TRUE(other.set("one", "other").ok());

  EXPECT_EQ(store.get("one")->value_or("?"), "1");
  EXPECT_EQ(store.get("two")->value_or("?"), "2");
  EXPECT_EQ(other.get("one")->value_or("?"), "other");
  EXPECT_FALSE(other.get("two")->has_value());

  EXPECT_TRUE(*store.remove("one"));
  EXPECT_EQ(other.get("one")->value_or("?"), "other");
  EXPECT_TRUE(*store.remove("two"));
  EXPECT_TRUE(*other.remove("one"));
}

TEST(SecretKeyStore, DataThatIsNotUtf8IsAnError) {
  SecretKeyStore store(test_service());
  ASSERT_TRUE(store.set("bad", std::string("ok\xff\xfe", 4)).ok());
  auto read = store.get("bad");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Data is not UTF-8 encoded");
  // The item itself can still be removed.
  auto removed = store.remove("bad");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
}

// Without a reachable session bus every call says the store is out of reach. Runs in a
// fresh process, since libsecret keeps its connection for the life of the process.
TEST(SecretKeyStoreDeathTest, StoreOutOfReach) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tallowmere-bus", 1);
    SecretKeyStore store;
    auto got = store.get("x");
    auto set = store.set("x", "y");
    auto removed = store.remove("x");
    if (got.ok() || set.ok() || removed.ok()) std::exit(1);
    std::fprintf(stderr, "get=%s|set=%s|remove=%s\n", got.error().c_str(), set.error().c_str(),
                 removed.error().c_str());
    std::exit(0);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0),
              "get=Couldn't access platform secure storage: [^|]+\\|"
              "set=Couldn't access platform secure storage: [^|]+\\|"
              "remove=Couldn't access platform secure storage: ");
}

}  // namespace
