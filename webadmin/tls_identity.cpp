/*
 * Gives the web administration its TLS certificate and key. loadTlsIdentity takes them from both
 * named files, from the stored record, or from make() when nothing is stored yet. A newly made
 * pair is written to the store as the key PEM followed by the certificate PEM, which is the layout
 * split() reads back. Whatever the source, checkPair then confirms that the key fits the
 * certificate, and describe fills in the fingerprint and names. Small wrapper types own each
 * GnuTLS object, so every early return frees it.
 */
#include "webadmin/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/network.h"
#include "platform/record_store.h"

namespace vorn::webadmin {
namespace {

// Ten years of 366 days each, so the span is never shorter than ten calendar years.
constexpr std::time_t tenYears = 10LL * 366 * 24 * 3600;

// Formats the error as "call: message", for example "gnutls_x509_crt_sign2: " followed by GnuTLS's
// text for the code.
std::string gnutlsText(const char* call, int code) {
  return std::string(call) + ": " + gnutls_strerror(code);
}

// Frees what GnuTLS allocated, on every path.
struct Datum {
  gnutls_datum_t value{nullptr, 0};
  ~Datum() { gnutls_free(value.data); }
  // Copies exactly value.size bytes; the PEM output needs no terminating NUL.
  std::string text() const { return std::string(reinterpret_cast<char*>(value.data), value.size); }
};
// Certificate, PrivateKey and Credentials each create their handle in the constructor and release
// it in the destructor.
struct Certificate {
  gnutls_x509_crt_t value = nullptr;
  Certificate() { gnutls_x509_crt_init(&value); }
  ~Certificate() { gnutls_x509_crt_deinit(value); }
};
struct PrivateKey {
  gnutls_x509_privkey_t value = nullptr;
  PrivateKey() { gnutls_x509_privkey_init(&value); }
  ~PrivateKey() { gnutls_x509_privkey_deinit(value); }
};
struct Credentials {
  gnutls_certificate_credentials_t value = nullptr;
  Credentials() { gnutls_certificate_allocate_credentials(&value); }
  ~Credentials() { gnutls_certificate_free_credentials(value); }
};

// Points into `text` without copying, so the datum is valid only while that string lives and stays
// unchanged. The cast only removes const for the struct's field.
gnutls_datum_t datumOf(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Reads the whole file as bytes. An empty file inserts no characters, which sets failbit on
// `bytes`, so it is reported as unreadable.
bool readFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (!in || !(bytes << in.rdbuf())) {
    error = "cannot read " + path;
    return false;
  }
  text = bytes.str();
  return true;
}

// The four bytes of a dotted IPv4 address, or false.
bool ipv4Bytes(const std::string& address, unsigned char bytes[4]) {
  unsigned a, b, c, d;
  char rest;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  bytes[0] = static_cast<unsigned char>(a);
  bytes[1] = static_cast<unsigned char>(b);
  bytes[2] = static_cast<unsigned char>(c);
  bytes[3] = static_cast<unsigned char>(d);
  return true;
}

// The fingerprint and names of the first certificate of `pem`.
bool describe(const std::string& pem, TlsIdentity& identity, std::string& error) {
  Certificate certificate;
  const gnutls_datum_t data = datumOf(pem);
  int code = gnutls_x509_crt_import(certificate.value, &data, GNUTLS_X509_FMT_PEM);
  if (code < 0) {
    error = "the certificate cannot be read (" + gnutlsText("gnutls_x509_crt_import", code) + ")";
    return false;
  }
  // A SHA-256 digest is 32 bytes.
  unsigned char digest[32];
  size_t size = sizeof digest;
  code = gnutls_x509_crt_get_fingerprint(certificate.value, GNUTLS_DIG_SHA256, digest, &size);
  if (code < 0) {
    error = gnutlsText("gnutls_x509_crt_get_fingerprint", code);
    return false;
  }
  identity.fingerprint.clear();
  for (size_t i = 0; i < size; ++i) {
    char hex[4];
    // A colon goes before every byte except the first: bytes 0xAB and 0xCD give "AB:CD", and 32
    // bytes give 95 characters.
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    identity.fingerprint += hex;
  }
  identity.names.clear();
  for (unsigned i = 0;; ++i) {
    char name[256];
    size_t nameSize = sizeof name;
    const int type = gnutls_x509_crt_get_subject_alt_name(certificate.value, i, name, &nameSize,
                                                          nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_SAN_DNSNAME) identity.names.emplace_back(name, nameSize);
    if (type == GNUTLS_SAN_IPADDRESS && nameSize == 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(name);
      identity.names.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                               std::to_string(b[2]) + "." + std::to_string(b[3]));
    }
    // An entry too long for the 256-byte buffer is passed over and the walk goes on; any other
    // error ends it.
    if (type < 0 && type != GNUTLS_E_SHORT_MEMORY_BUFFER) break;
  }
  return true;
}

// Whether `keyPem` is the key of the certificate that heads `certificatePem`.
bool checkPair(const std::string& certificatePem, const std::string& keyPem, std::string& error) {
  // Loading both into throwaway credentials makes GnuTLS reject a key that does not belong to the
  // certificate.
  Credentials credentials;
  const gnutls_datum_t certificate = datumOf(certificatePem);
  const gnutls_datum_t key = datumOf(keyPem);
  const int code = gnutls_certificate_set_x509_key_mem2(credentials.value, &certificate, &key,
                                                        GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (code < 0) {
    error = "the certificate and key cannot be used together (" +
            gnutlsText("gnutls_certificate_set_x509_key_mem2", code) + ")";
    return false;
  }
  return true;
}

bool make(const std::string& listenAddress, TlsIdentity& identity, std::string& error) {
  PrivateKey key;
  int code = gnutls_x509_privkey_generate(key.value, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (code < 0) {
    error = gnutlsText("gnutls_x509_privkey_generate", code);
    return false;
  }
  Certificate certificate;
  gnutls_x509_crt_t crt = certificate.value;
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive integer.
  serial[0] &= 0x7f;  // a positive number
  const std::string host = platform::hostName();
  const std::string commonName = host.empty() ? "localhost" : host;
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // The certificate starts an hour early, so a client whose clock runs slightly behind still
  // accepts it.
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + tenYears);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                static_cast<unsigned>(commonName.size()));
  const std::string organisation = "VORN web administration";
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, organisation.data(),
                                static_cast<unsigned>(organisation.size()));
  gnutls_x509_crt_set_key(crt, key.value);
  // Marks the certificate as not a certificate authority, with no path length limit.
  gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  std::vector<std::string> dnsNames{"localhost"};
  // The host name goes first and is not repeated when it is "localhost" itself.
  if (!host.empty() && host != "localhost") dnsNames.insert(dnsNames.begin(), host);
  for (const std::string& name : dnsNames) {
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                         static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
  }
  std::vector<std::string> addresses{"127.0.0.1"};
  if (listenAddress != "127.0.0.1" && listenAddress != "0.0.0.0") addresses.push_back(listenAddress);
  for (const std::string& address : addresses) {
    unsigned char bytes[4];
    if (!ipv4Bytes(address, bytes)) continue;
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes, 4, GNUTLS_FSAN_APPEND);
  }
  unsigned char keyId[64];
  size_t keyIdSize = sizeof keyId;
  if (gnutls_x509_crt_get_key_id(crt, 0, keyId, &keyIdSize) >= 0) {
    gnutls_x509_crt_set_subject_key_id(crt, keyId, keyIdSize);
  }
  // Self-signed: the certificate is both subject and issuer and is signed with its own key.
  code = gnutls_x509_crt_sign2(crt, crt, key.value, GNUTLS_DIG_SHA256, 0);
  if (code < 0) {
    error = gnutlsText("gnutls_x509_crt_sign2", code);
    return false;
  }
  Datum certificatePem;
  Datum keyPem;
  code = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &certificatePem.value);
  // The key is exported only after the certificate export succeeds. Both Datum values are freed
  // either way.
  if (code >= 0) code = gnutls_x509_privkey_export2(key.value, GNUTLS_X509_FMT_PEM, &keyPem.value);
  if (code < 0) {
    error = gnutlsText("export", code);
    return false;
  }
  identity.certificatePem = certificatePem.text();
  identity.keyPem = keyPem.text();
  return true;
}

// The stored identity is the key's PEM block followed by the certificate's.
void split(const std::string& stored, std::string& keyPem, std::string& certificatePem) {
  // Everything before the certificate marker is taken as the key. With no marker, the whole text
  // becomes the key and the certificate is left empty.
  const std::size_t certificate = stored.find("-----BEGIN CERTIFICATE-----");
  keyPem = stored.substr(0, certificate);
  certificatePem = certificate == std::string::npos ? "" : stored.substr(certificate);
}

}  // namespace

bool loadTlsIdentity(const std::string& certificateFile, const std::string& keyFile,
                     platform::RecordStore& store, const std::string& storeName,
                     const std::string& listenAddress, TlsIdentity& identity, std::string& error) {
  // Resets every field, madeNow included, so nothing from an earlier call survives.
  identity = TlsIdentity();
  if (!certificateFile.empty() || !keyFile.empty()) {
    if (certificateFile.empty() || keyFile.empty()) {
      error = "admin-web-cert and admin-web-key name the certificate and its key together; "
              "only one is set";
      return false;
    }
    // Short-circuit: the key file is read only after the certificate file was read, so `error`
    // names the first file that failed.
    if (!readFile(certificateFile, identity.certificatePem, error) ||
        !readFile(keyFile, identity.keyPem, error)) {
      return false;
    }
  } else {
    std::string stored;
    const platform::RecordKind kind = platform::RecordKind::adminWebIdentity;
    switch (store.read(storeName, kind, stored)) {
      case platform::ReadOutcome::found:
        split(stored, identity.keyPem, identity.certificatePem);
        break;
      case platform::ReadOutcome::absent:
        if (!make(listenAddress, identity, error)) return false;
        // Written as key then certificate, the order split expects. The flush must also succeed
        // before madeNow is set.
        if (!store.write(storeName, kind, identity.keyPem + identity.certificatePem) ||
            !store.flush(storeName, kind)) {
          error = "the certificate made cannot be stored: " + store.lastError();
          return false;
        }
        identity.madeNow = true;
        break;
      case platform::ReadOutcome::unreadable:
        error = "the stored certificate cannot be read: " + store.lastError();
        return false;
    }
  }
  // Runs for every source, including a pair just made. describe runs only once the pair is known
  // to fit.
  return checkPair(identity.certificatePem, identity.keyPem, error) &&
         describe(identity.certificatePem, identity, error);
}

}  // namespace vorn::webadmin
