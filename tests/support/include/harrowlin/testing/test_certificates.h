/*
 * Generates, for one test, a P-256 certificate authority and a server certificate that it signs,
 * and writes both as PEM files under a directory the caller names. The constructor does all the
 * work: it makes the self-signed authority, then the server certificate with the authority as
 * issuer, then writes the three files; the public fields hold their paths. Any OpenSSL or file
 * failure throws std::runtime_error, possibly after some files are already written.
 */
#pragma once

// A certificate authority and a server certificate made for one test: written as PEM files, so
// that a wss relay can serve the server's and a client can trust the authority's through
// SSL_CERT_FILE.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace harrowlin::testing {

class TestCertificates {
  public:
    // Files under `directory`: ca.pem, server.pem (certificate), server.key. The server
    // certificate names "localhost" and 127.0.0.1.
    explicit TestCertificates(const std::string& directory)
        : caFile(directory + "/ca.pem"),
          certificateFile(directory + "/server.pem"),
          keyFile(directory + "/server.key") {
        // The authority signs itself: it has no issuer, and its own key is the signing key.
        Key caKey = makeKey();
        Certificate ca =
            makeCertificate(caKey.get(), "Harrowlin Test CA", nullptr, caKey.get(), true);
        // The server certificate takes its issuer name from the authority and is signed with the
        // authority's key, so a client that trusts ca.pem accepts it.
        Key serverKey = makeKey();
        Certificate server =
            makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false);
        writeCertificate(caFile, ca.get());
        writeCertificate(certificateFile, server.get());
        // The private key is written unencrypted, with no cipher and no passphrase, after both
        // certificates.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(keyFile.c_str(), "w"),
                                                                &std::fclose);
        if (!file || !PEM_write_PrivateKey(file.get(), serverKey.get(), nullptr, nullptr, 0,
                                           nullptr, nullptr)) {
            throw std::runtime_error("cannot write " + keyFile);
        }
    }

    const std::string caFile;
    const std::string certificateFile;
    const std::string keyFile;

  private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    static Key makeKey() {
        Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        if (!key) throw std::runtime_error("cannot make a key");
        return key;
    }

    static void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // With no issuer, the certificate stands in as its own issuer, so the context has one even
        // for the self-signed authority.
        X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("cannot make a certificate extension");
        // Passing -1 appends the extension at the end of the list; X509_add_ext stores its own
        // copy, so the local one is freed.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }

    static Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                                       EVP_PKEY* issuerKey, bool authority) {
        // Every certificate made in the process shares this counter, so each gets a distinct
        // serial: the first object's authority gets 1 and its server certificate 2, and the next
        // object's get 3 and 4.
        static long serial = 1;
        Certificate certificate(X509_new(), &X509_free);
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
        // Valid from one hour before now until one day after.
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
        X509_set_pubkey(certificate.get(), key);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
        // Without an issuer, the subject name doubles as the issuer name, which makes the
        // certificate self-signed.
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
        if (authority) {
            addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(certificate.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
            // "hash" derives the identifier from the public key, so the key must be set before the
            // extensions are added.
            addExtension(certificate.get(), issuer, NID_subject_key_identifier, "hash");
        } else {
            addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(certificate.get(), issuer, NID_subject_alt_name,
                         "DNS:localhost,IP:127.0.0.1");
            addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
        }
        if (!X509_sign(certificate.get(), issuerKey, EVP_sha256()))
            throw std::runtime_error("cannot sign");
        return certificate;
    }

    static void writeCertificate(const std::string& path, X509* certificate) {
        std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"),
                                                                &std::fclose);
        if (!file || !PEM_write_X509(file.get(), certificate))
            throw std::runtime_error("cannot write " + path);
    }
};

}  // namespace harrowlin::testing
