// How an administrator names etcd's members and the way to reach them: every address
// form, every option of `set store`, and the refusals that keep a bad choice out of the
// record before a server would fail on it at its next start.
#include "cluster/store_choice.h"

#include <gtest/gtest.h>

namespace vorn::cluster {
namespace {

TEST(EtcdEndpoints, PlainAndTlsMembersAreTakenOtherAddressesRefused) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> endpoints;  // empty: refused
  } cases[] = {
      {"one plain member", "http://10.0.0.11:2379", {"http://10.0.0.11:2379"}},
      {"one TLS member", "https://10.0.0.11:2379", {"https://10.0.0.11:2379"}},
      {"a host name over TLS", "https://etcd1.example.org:2379", {"https://etcd1.example.org:2379"}},
      {"three mixed", "https://a:1,https://b:2,http://c:3", {"https://a:1", "https://b:2", "http://c:3"}},
      {"no scheme", "10.0.0.11:2379", {}},
      {"another scheme", "unix://10.0.0.11:2379", {}},
      {"a scheme without its colon", "https//10.0.0.11:2379", {}},
      {"TLS without a host", "https://:2379", {}},
      {"TLS without a port", "https://10.0.0.11", {}},
      {"TLS with a path", "https://10.0.0.11:2379/v3", {}},
      {"TLS with credentials", "https://root:secret@10.0.0.11:2379", {}},
      {"an empty member", "https://a:1,,https://b:2", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> endpoints;
    std::string error;
    const bool taken = parseEndpoints(c.text, endpoints, error);
    EXPECT_EQ(taken, !c.endpoints.empty()) << c.name << ": " << error;
    if (taken) {
      EXPECT_EQ(endpoints, c.endpoints) << c.name;
    } else {
      EXPECT_NE(error.find("https://HOST:PORT"), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(StoreWords, EveryWayToReachEtcdIsReadIntoTheConnection) {
  const std::vector<std::string> words = {
      "etcd", "https://10.0.0.11:2379,https://10.0.0.12:2379", "--pool", "main",
      "--ca", "/etc/vorn/etcd-ca.pem", "--cert", "/etc/vorn/client.pem",
      "--key", "/etc/vorn/client key.pem", "--user", "vorn", "--password-file", "/root/etcd-pw"};
  std::optional<SharedStoreChoice> choice;
  PasswordSource password;
  std::string error;
  ASSERT_TRUE(parseStoreWords(words, choice, password, error)) << error;
  ASSERT_TRUE(choice.has_value());
  const EtcdConnection& connection = choice->connection;
  EXPECT_EQ(connection.endpoints,
            (std::vector<std::string>{"https://10.0.0.11:2379", "https://10.0.0.12:2379"}));
  EXPECT_EQ(choice->poolName, "main");
  EXPECT_EQ(connection.caFile, "/etc/vorn/etcd-ca.pem");
  EXPECT_EQ(connection.certFile, "/etc/vorn/client.pem");
  EXPECT_EQ(connection.keyFile, "/etc/vorn/client key.pem");
  EXPECT_EQ(connection.user, "vorn");
  EXPECT_EQ(connection.password, "") << "the words never carry the password itself";
  EXPECT_EQ(password.file, "/root/etcd-pw");
  EXPECT_FALSE(password.input);

  // As the words travel to a running server: a path with blanks survives.
  std::optional<SharedStoreChoice> again;
  PasswordSource passwordAgain;
  ASSERT_TRUE(parseStoreValue(storeValueOf(words), again, passwordAgain, error)) << error;
  EXPECT_EQ(again->connection.keyFile, "/etc/vorn/client key.pem");
  EXPECT_EQ(passwordAgain.file, "/root/etcd-pw");
}

TEST(StoreWords, IncompleteOrContradictoryOptionsAreRefused) {
  using Words = std::vector<std::string>;
  const Words base = {"etcd", "https://10.0.0.11:2379", "--pool", "main"};
  const auto with = [&](const Words& more) {
    Words words = base;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  struct Case {
    const char* name;
    Words words;
    const char* said;  // a part of the reason
  } cases[] = {
      {"no pool", {"etcd", "https://10.0.0.11:2379"}, "--pool"},
      {"a certificate without its key", with({"--cert", "/c.pem"}), "without its key"},
      {"a key without its certificate", with({"--key", "/k.pem"}), "without its certificate"},
      {"a user without a password", with({"--user", "vorn"}), "without a password"},
      {"a password without a user", with({"--password-stdin"}), "without --user"},
      {"two password sources",
       with({"--user", "vorn", "--password-file", "/p", "--password-stdin"}), "one of them"},
      {"the password itself on the command line", with({"--password", "secret"}), "unknown option"},
      {"a relative CA file", with({"--ca", "ca.pem"}), "full path"},
      {"a relative password file", with({"--user", "vorn", "--password-file", "pw"}), "full path"},
      {"an option without its value", with({"--ca"}), "no value after --ca"},
      {"an option twice", with({"--ca", "/a.pem", "--ca", "/b.pem"}), "twice"},
      {"a bad member", {"etcd", "https://10.0.0.11", "--pool", "main"}, "https://HOST:PORT"},
  };
  for (const Case& c : cases) {
    std::optional<SharedStoreChoice> choice;
    PasswordSource password;
    std::string error;
    EXPECT_FALSE(parseStoreWords(c.words, choice, password, error)) << c.name;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace vorn::cluster
