// The listener's certificate: made once and then kept, naming this computer and the
// listening address; or the administrator's own files, refused when they do not belong
// together.
#include "webadmin/tls_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/support/fault_store.h"
#include "tests/support/scratch_folder.h"

namespace vorn::webadmin {
namespace {

// True when `name` is one of the identity's names, compared as whole strings.
bool names(const TlsIdentity& identity, const std::string& name) {
  return std::find(identity.names.begin(), identity.names.end(), name) != identity.names.end();
}

TEST(TlsIdentity, AMadeCertificateIsKeptAndNamesTheListener) {
  FaultStore store;
  TlsIdentity first;
  std::string error;
  // Empty certificate and key paths make loadTlsIdentity produce a certificate itself and keep it
  // in `store` under "server", for the listener at 10.1.2.3.
  ASSERT_TRUE(loadTlsIdentity("", "", store, "server", "10.1.2.3", first, error)) << error;
  EXPECT_TRUE(first.madeNow);
  // The fingerprint is 32 bytes at two characters each, with one separator between neighbours: 32
  // × 2 + 31 = 95 = 32 × 3 − 1.
  EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1) << first.fingerprint;
  // A made certificate must name the loopback name, the loopback address and the listening address
  // that was passed in.
  for (const char* name : {"localhost", "127.0.0.1", "10.1.2.3"}) {
    EXPECT_TRUE(names(first, name)) << name;
  }
  TlsIdentity second;
  // The same store and name now hold the certificate, so it is read back instead of made, and its
  // fingerprint matches the first one.
  ASSERT_TRUE(loadTlsIdentity("", "", store, "server", "10.1.2.3", second, error)) << error;
  EXPECT_FALSE(second.madeNow);
  EXPECT_EQ(second.fingerprint, first.fingerprint) << "a restart must present the same certificate";
}

TEST(TlsIdentity, TheAdministratorsFilesMustBothBeGivenAndBelongTogether) {
  FaultStore store;
  TlsIdentity one;
  TlsIdentity other;
  std::string error;
  // Certificates made under two names give two separate key pairs, so "other-key.pem" does not
  // belong with "cert.pem".
  ASSERT_TRUE(loadTlsIdentity("", "", store, "one", "127.0.0.1", one, error)) << error;
  ASSERT_TRUE(loadTlsIdentity("", "", store, "other", "127.0.0.1", other, error)) << error;
  ScratchFolder folder;
  std::ofstream(folder.file("cert.pem")) << one.certificatePem;
  std::ofstream(folder.file("key.pem")) << one.keyPem;
  std::ofstream(folder.file("other-key.pem")) << other.keyPem;

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    bool loads;
  } cases[] = {
      {"both files", folder.file("cert.pem"), folder.file("key.pem"), true},
      {"a certificate without its key", folder.file("cert.pem"), "", false},
      {"a key without its certificate", "", folder.file("key.pem"), false},
      {"another certificate's key", folder.file("cert.pem"), folder.file("other-key.pem"), false},
      {"a missing file", folder.file("cert.pem"), folder.file("none.pem"), false},
      {"a key where the certificate goes", folder.file("key.pem"), folder.file("key.pem"), false},
  };
  for (const Case& c : cases) {
    TlsIdentity identity;
    // Cleared so that a message left over from an earlier case cannot satisfy the check that an
    // error was given.
    error.clear();
    EXPECT_EQ(loadTlsIdentity(c.certificate, c.key, store, "files", "127.0.0.1", identity, error), c.loads)
        << c.name;
    if (c.loads) {
      // Files holding "one"'s certificate give its fingerprint, and madeNow stays false because
      // nothing was made.
      EXPECT_EQ(identity.fingerprint, one.fingerprint) << c.name;
      EXPECT_FALSE(identity.madeNow) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(TlsIdentity, ACertificateThatCannotBeStoredIsReported) {
  FaultStore store;
  // With a write to the store set to fail, the made certificate cannot be kept, so loading has to
  // fail and say why.
  store.failWrite(1);
  TlsIdentity identity;
  std::string error;
  EXPECT_FALSE(loadTlsIdentity("", "", store, "server", "127.0.0.1", identity, error));
  EXPECT_NE(error.find("cannot be stored"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorn::webadmin
