// The files a device keeps in its state folder, read back at start-up after
// anyone may have written them: the access password record
// ("unattended.pw"), its lock-out state ("unattended.lock"), the software
// device key ("device.key") and the sealed clock ("clock.hwm"). The first
// byte picks the file; the rest is its content, written to a private
// temporary folder and read by the real reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "varko/device/clock.hpp"
#include "varko/device/software_key.hpp"
#include "varko/peer/password.hpp"

namespace {

using namespace varko;

// The private folder of this run, removed when the run ends.
char g_folder[] = "/tmp/varko-fuzz-files-XXXXXX";

const char* folder() {
  static const bool made = [] {
    if (::mkdtemp(g_folder) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_folder, ec);
    });
    return true;
  }();
  (void)made;
  return g_folder;
}

std::filesystem::path write(const char* name, ByteView bytes) {
  auto path = std::filesystem::path(folder()) / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// A fixed clock, so that a run depends on its input only.
constexpr std::uint64_t kWall = 1'700'000'000;
class FixedTime final : public device::TimeSource {
 public:
  std::uint64_t wall() const override { return kWall; }
  std::optional<device::MonoReading> mono() const override { return device::MonoReading{"boot-1", 150}; }
};

// The key the clock seeds were sealed with: the scalar 0x42 repeated.
const device::DeviceKeyHandle& clock_key() {
  static const device::DeviceKeyHandle key = [] {
    SecretBytes scalar(Bytes(32, 0x42));
    auto k = device::SoftwareKey::from_signing_key(scalar);
    if (!k) std::abort();
    return device::DeviceKeyHandle(std::make_shared<device::SoftwareKey>(std::move(*k)));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView content(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // what a record reads back from is exactly what it writes
      auto record = peer::PasswordRecord::from_bytes(content);
      if (!record) return 0;
      auto again = record->to_bytes();
      if (!again || !std::equal(again->begin(), again->end(), content.begin(), content.end())) std::abort();
      return 0;
    }
    case 1: {
      peer::LockoutFile file(write("unattended.lock", content));
      auto state = file.load();
      if (state && (!*state || (*state)->v != 1)) std::abort();  // the file is there
      return 0;
    }
    case 2: {
      auto key = device::SoftwareKey::load(write("device.key", content));
      if (key && content.size() != 37) std::abort();
      return 0;
    }
    default: {
      auto clock =
          device::MonotonicClock::open(clock_key(), write("clock.hwm", content), std::make_unique<FixedTime>());
      if (!clock || clock->now() < kWall) std::abort();  // an unusable file is ignored, never an error
      return 0;
    }
  }
}
