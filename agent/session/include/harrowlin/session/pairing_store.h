#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/session/machine_key.h"

namespace harrowlin::agent {

// Keeps the pairing secret in one file, sealed with AES-256-GCM under a machine key: 12 bytes of
// nonce, the ciphertext, then the 16-byte tag (44 bytes for a secret). A file holding the pairing
// code as text, from earlier versions, is still read, and rewritten sealed by loadOrCreate().
// A plain value; every operation reads or writes the file anew.
struct PairingStore {
    // The one failure of the store's own; everything else is the platform's error.
    class StoreError : public std::runtime_error {
      public:
        enum class Case { encryptionFailed };
        explicit StoreError(Case errorCase);
        Case errorCase() const { return case_; }

      private:
        Case case_;
    };

    static constexpr std::string_view kSalt = "dururovav.bonding.v3";

    std::string filePath;
    MachineKey::Key key{};

    // "~/.harrowlin/pairing" under the key MachineKey::derive(kSalt); touches no file.
    static PairingStore defaultStore();

    // The stored secret, or nothing: never throws and never writes.
    std::optional<protocol::PairingSecret> load() const;
    // Seals the secret and replaces the file with it (mode 0600), creating its directory.
    // Throws std::system_error or StoreError.
    void save(const protocol::PairingSecret& secret) const;
    // The sealed secret as it is; a plain-text one sealed first; else (no file, or contents that
    // neither open nor parse) a new one, saved. A file that exists but cannot be read (no
    // permission, an I/O error, a directory or FIFO in its place) throws std::system_error and
    // stays as it is.
    protocol::PairingSecret loadOrCreate() const;
    // A new secret, saved.
    protocol::PairingSecret reset() const;

    bool operator==(const PairingStore&) const = default;
};

}  // namespace harrowlin::agent
