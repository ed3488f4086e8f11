// A throw-away PKI for loopback TLS: one test CA and one server certificate for 127.0.0.1 and
// localhost signed by it, made with OpenSSL when first asked for. Nothing is shipped on disk.
#pragma once

#include <string>

namespace support {

struct TestCertificates {
  std::string ca_pem;
  std::string ca_file;  // ca_pem written to a temporary file, removed at exit
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The same set for the whole process, so that every TLS test server shares one CA. Aborts with a
// message if OpenSSL fails (a broken test machine, not a test result).
const TestCertificates& test_certificates();

}  // namespace support
