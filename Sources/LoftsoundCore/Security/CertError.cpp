/*
 * Builds the certificate errors, composing the full message first because std::runtime_error takes
 * it at construction, then filling in the details that only that kind carries.
 */
#include "LoftsoundCore/Security/CertError.h"

namespace loftsound {

CertError CertError::commandFailed(const std::string& command, const std::string& output) {
    CertError error(Kind::commandFailed, "openssl " + command + " failed: " + output);
    error.command_ = command;
    error.output_ = output;
    return error;
}

CertError CertError::importFailed(int32_t status, const std::string& reason) {
    // Status 0 without a reason reads "could not load identity.p12 (OpenSSL error 0)".
    std::string message = "could not load identity.p12 (OpenSSL error " + std::to_string(status);
    if (!reason.empty()) message += ": " + reason;
    CertError error(Kind::importFailed, message + ")");
    error.status_ = status;
    return error;
}

CertError CertError::opensslMissing() {
    return CertError(Kind::opensslMissing, "openssl not found \u2014 HTTPS disabled");
}

} // namespace loftsound
