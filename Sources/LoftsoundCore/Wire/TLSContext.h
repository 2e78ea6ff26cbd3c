#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace loftsound {

class TLSError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server-side TLS identity (certificate chain and private key) ready for the listeners.
// Made once; shared by every TLS listener and connection that uses it.
class TLSContext {
public:
    // The leaf certificate first, then any intermediates, all PEM; the key in PEM (unencrypted).
    static std::shared_ptr<TLSContext> fromPEM(std::string_view certificateChainPEM,
                                               std::string_view privateKeyPEM);
    // A PKCS#12 file and its passphrase (older RC2-40 files are read too).
    static std::shared_ptr<TLSContext> fromPKCS12File(const std::string& path, const std::string& passphrase);
    static std::shared_ptr<TLSContext> fromPKCS12(std::string_view der, const std::string& passphrase);

    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    // The OpenSSL SSL_CTX*, for the connection layer.
    void* nativeHandle() const { return context_; }

private:
    explicit TLSContext(void* context) : context_(context) {}
    void* context_;
};

} // namespace loftsound
