// The device key kept in software: a P-256 private scalar in the private file
// "device.key" of the device's state folder.
//
// The file is exactly 37 bytes: "vkdk", the format version 1 and the scalar
// (32 bytes, big-endian, 1 <= d < n). It has mode 0600, is created once and
// never rewritten; a file that is unusable is reported, never replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/base/secret.hpp"
#include "varko/device/device_key.hpp"

namespace varko::device {

inline constexpr std::string_view kKeyFileName = "device.key";

class SoftwareKey final : public DeviceKey {
 public:
  // Loads the key at `path`; creates it when there is no file yet. Two
  // processes that race on one folder end up with the same key.
  static Result<SoftwareKey, Error> load_or_create(const std::filesystem::path& path);
  // Loads an existing key file. The file is opened once without following a
  // link and checked on the open descriptor: a link or another kind of entry
  // is InvalidKeyFile, group or other permissions InsecureKeyFile.
  static Result<SoftwareKey, Error> load(const std::filesystem::path& path);
  // Creates a new key and its file; KeyExists when the path exists.
  static Result<SoftwareKey, Error> create(const std::filesystem::path& path);
  // A new key from the system random source; touches no file.
  static Result<SoftwareKey, Error> generate();
  // A key from its 32-byte big-endian scalar; InvalidArgument unless 1 <= d < n.
  static Result<SoftwareKey, Error> from_signing_key(const SecretBytes& scalar);

  std::span<const std::uint8_t> spki_der() const override { return spki_der_; }
  const std::string& dev_id() const override { return dev_id_; }
  std::uint8_t hw_level() const override { return 0; }
  Result<Signature, Error> sign_p256_sha256(std::span<const std::uint8_t> message) const override;

 private:
  SoftwareKey() = default;
  // The 37-byte image of the key file.
  SecretBytes file_image() const;

  SecretBytes scalar_;  // 32 bytes, big-endian
  varko::Bytes point_;  // 04 || X || Y
  varko::Bytes spki_der_;
  std::string dev_id_;
};

// The platform's key opener: the key file "device.key" in the state folder
// `folder`, which must exist, loaded or created.
Result<DeviceKeyHandle, Error> open_device_key(const std::filesystem::path& folder);

}  // namespace varko::device
