#include "cluster/store_choice.h"

#include <algorithm>
#include <sstream>

#include "cluster/pool_layout.h"
#include "platform/record_store.h"
#include "state/data.h"

namespace vorn::cluster {
namespace {

const char* const storeUsage =
    "local, or etcd URLS --pool NAME [--ca FILE] [--cert FILE --key FILE] "
    "[--user NAME --password-file FILE | --password-stdin]";

// The password's record: the text stored, or an error when it cannot be read.
bool readPassword(const Data& data, std::string& password, std::string& error) {
  std::string bytes;
  switch (data.store().read(data.storeName, platform::RecordKind::storePassword, bytes)) {
    case platform::ReadOutcome::found:
      password = bytes;
      return true;
    case platform::ReadOutcome::absent:
      error = "the settings name etcd's user but no password is stored for it "
              "(vornctl set store etcd ... --user NAME --password-file FILE stores one)";
      return false;
    case platform::ReadOutcome::unreadable:
      error = "etcd's password cannot be read: " + data.store().lastError();
      return false;
  }
  return false;
}

}  // namespace

bool namedSharedPoolOf(const Data& data, SharedStoreChoice& choice, std::string& error) {
  error.clear();
  const SettingsRecord& settings = data.settings;
  EtcdConnection& connection = choice.connection;
  choice.poolName = settings.value(storePoolSetting);
  connection.caFile = settings.value(storeCaSetting);
  connection.certFile = settings.value(storeCertSetting);
  connection.keyFile = settings.value(storeKeySetting);
  connection.user = settings.value(storeUserSetting);
  if (!parseEndpoints(settings.value(storeEndpointsSetting), connection.endpoints, error)) {
    error = "the store's etcd members: " + error;
    return false;
  }
  if (!isPoolNameValid(choice.poolName)) {
    error = "the shared pool's name \"" + choice.poolName + "\" is not one a pool can have";
    return false;
  }
  return connection.user.empty() || readPassword(data, connection.password, error);
}

std::optional<SharedStoreChoice> sharedStoreChoiceOf(const Data& data, std::string& error) {
  error.clear();
  const std::string kind = data.settings.value(storeSetting, "local");
  if (kind == "local") return std::nullopt;
  SharedStoreChoice choice;
  if (kind != "etcd") {
    error = "the store setting \"" + kind + "\" is neither local nor etcd";
  } else {
    namedSharedPoolOf(data, choice, error);
  }
  return choice;
}

bool parseStoreWords(const std::vector<std::string>& words,
                     std::optional<SharedStoreChoice>& choice, PasswordSource& password,
                     std::string& error) {
  choice.reset();
  password = PasswordSource();
  if (words == std::vector<std::string>{"local"}) return true;
  if (words.size() < 2 || words[0] != "etcd") {
    error = std::string("is neither ") + storeUsage;
    return false;
  }
  SharedStoreChoice shared;
  EtcdConnection& connection = shared.connection;
  if (!parseEndpoints(words[1], connection.endpoints, error)) return false;
  std::vector<std::string> given;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& option = words[i];
    std::string* target = option == "--pool"            ? &shared.poolName
                          : option == "--ca"            ? &connection.caFile
                          : option == "--cert"          ? &connection.certFile
                          : option == "--key"           ? &connection.keyFile
                          : option == "--user"          ? &connection.user
                          : option == "--password-file" ? &password.file
                                                        : nullptr;
    if (target == nullptr && option != "--password-stdin") {
      error = "has an unknown option \"" + option + "\" (" + storeUsage + ")";
      return false;
    }
    for (const std::string& earlier : given) {
      if (earlier == option) {
        error = "gives " + option + " twice";
        return false;
      }
    }
    given.push_back(option);
    if (target == nullptr) {
      password.input = true;
      continue;
    }
    if (i + 1 >= words.size() || words[i + 1].empty()) {
      error = "has no value after " + option;
      return false;
    }
    *target = words[++i];
    // The server reads the files from a directory of its own choosing.
    if (target != &shared.poolName && target != &connection.user && target->front() != '/') {
      error = "names " + option + " \"" + *target + "\": give the file's full path";
      return false;
    }
  }
  if (shared.poolName.empty()) {
    error = "names no pool (--pool NAME)";
  } else if (!isPoolNameValid(shared.poolName)) {
    error = "names a pool \"" + shared.poolName + "\": 1 to 64 letters, digits, '-', '_' and '.'";
  } else if (connection.certFile.empty() != connection.keyFile.empty()) {
    error = "names a client certificate without its key or a key without its certificate "
            "(--cert FILE --key FILE)";
  } else if (!password.file.empty() && password.input) {
    error = "reads the password from a file and from standard input: one of them";
  }
  if (error.empty() && connection.user.empty() == password.given()) {
    error = connection.user.empty()
                ? "gives a password without --user NAME"
                : "names etcd's user without a password (--password-file FILE or --password-stdin)";
  }
  if (!error.empty()) return false;
  choice = shared;
  return true;
}

std::string storeValueOf(const std::vector<std::string>& words) {
  std::string value;
  for (const std::string& word : words) value += (value.empty() ? "" : "\n") + word;
  return value;
}

bool parseStoreValue(const std::string& value, std::optional<SharedStoreChoice>& choice,
                     PasswordSource& password, std::string& error) {
  std::vector<std::string> words;
  if (value.find('\n') != std::string::npos) {
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t end = std::min(value.find('\n', start), value.size());
      words.push_back(value.substr(start, end - start));
      start = end + 1;
    }
  } else {
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return parseStoreWords(words, choice, password, error);
}

}  // namespace vorn::cluster
