#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace loftsound {

// Why the certificate store could not give the server its HTTPS identity. The caller treats any
// failure as "no HTTPS" and serves plain HTTP.
class CertError : public std::runtime_error {
public:
    enum class Kind { commandFailed, importFailed, opensslMissing };

    // An `openssl` run ended with a non-zero status: its subcommand and its combined output.
    static CertError commandFailed(const std::string& command, const std::string& output);
    // The PKCS#12 bundle could not be loaded; `status` is OpenSSL's reason code, 0 when the bundle
    // was read but held no key and certificate.
    static CertError importFailed(int32_t status, const std::string& reason = {});
    static CertError opensslMissing();

    Kind kind() const { return kind_; }
    const std::string& command() const { return command_; }
    const std::string& output() const { return output_; }
    int32_t status() const { return status_; }

private:
    CertError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind_;
    std::string command_;
    std::string output_;
    int32_t status_ = 0;
};

} // namespace loftsound
