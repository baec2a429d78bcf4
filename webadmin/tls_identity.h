// The certificate and key the web administration's listener presents. Either the
// files the administrator named (admin-web-cert with its chain, admin-web-key), read at
// each start; or, when neither is named, one the server makes for itself the first
// time (an ECDSA P-256 key and a self-signed certificate for this computer's name,
// "localhost", the listening address and 127.0.0.1, valid for ten years), kept in the
// state directory for the server's user alone (the record store's adminWebIdentity),
// so that browsers that were told to trust it go on trusting it after a restart.
//
// Its SHA-256 fingerprint is what an administrator compares before trusting a
// self-signed certificate; its names (subject alternative names) are the host names the
// listener answers to (request_checks.h).
//
// Pure apart from the files and the record store; one call at a time.
#pragma once

#include <string>
#include <vector>

namespace platform {
class RecordStore;
}

namespace vorn::webadmin {

struct TlsIdentity {
  std::string certificatePem;  // the certificate first, then its chain
  std::string keyPem;
  std::string fingerprint;     // SHA-256 of the certificate, "AB:CD:..."
  std::vector<std::string> names;  // its DNS names and IP addresses, as written
  bool madeNow = false;        // the server made it at this start
};

// The identity for the listener at `listenAddress`: from `certificateFile` and
// `keyFile` when given (both must be), else the stored one of the server `storeName`,
// made and stored when there is none. Returns false, with the reason in `error`, when
// the files cannot be read or do not hold a certificate and its key, or a made one
// cannot be stored.
bool loadTlsIdentity(const std::string& certificateFile, const std::string& keyFile,
                     platform::RecordStore& store, const std::string& storeName,
                     const std::string& listenAddress, TlsIdentity& identity, std::string& error);

}  // namespace vorn::webadmin
