/*
 * Reads etcd's password from standard input or from a named file, drops one trailing line end, and
 * writes it as the store password record of the system record store. storeEtcdPassword reads only
 * when the source gives a password; otherwise it writes an empty record. A failure to read, write
 * or flush makes it return false and puts the reason on `err`.
 */
#include "tools/vornctl/store_password.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "app/fixed_texts.h"
#include "log/visible_text.h"
#include "platform/record_store.h"
#include "state/data.h"

namespace vornctl {

bool readEtcdPassword(const vorn::cluster::PasswordSource& source, std::string& password,
                      std::string& error) {
  password.clear();
  // All of standard input is read to its end, so the command waits until the input is closed.
  if (source.input) {
    password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(source.file, std::ios::binary);
    if (!file) {
      error = "the password file " + source.file + " cannot be read";
      return false;
    }
    password.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // `echo secret > file` and a typed line end are no part of the password.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  // One "\n" and then one "\r" are dropped, nothing more: "pw\r\n" gives "pw", while "pw\n\n"
  // gives "pw\n".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // A password that was only a line end ends up empty here and is refused, just as an empty file
  // is.
  if (password.empty()) {
    error = source.input ? "standard input gave no password" : "the password file " + source.file + " is empty";
    return false;
  }
  return true;
}

bool storeEtcdPassword(const vorn::cluster::PasswordSource& source, std::ostream& err) {
  std::string password;
  std::string error;
  // When the source gives no password, nothing is read and `password` stays empty.
  if (source.given() && !readEtcdPassword(source, password, error)) {
    err << "vornctl: set store: " << vorn::visibleText(error) << "; nothing changed.\n";
    return false;
  }
  // An empty record reads as none.
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  const std::string name = Data::storeNameFor(storeBaseName);
  // The password counts as stored only when both the write and the flush succeed; if either fails,
  // store->lastError() is reported.
  if (!store->write(name, platform::RecordKind::storePassword, password) ||
      !store->flush(name, platform::RecordKind::storePassword)) {
    err << "vornctl: set store: etcd's password cannot be stored: "
        << vorn::visibleText(store->lastError()) << "; nothing changed.\n";
    return false;
  }
  return true;
}

}  // namespace vornctl
