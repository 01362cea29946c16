// A fresh device identity on a software key, for the tests that open sessions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "varko/device/software_key.hpp"
#include "varko/transport/identity.hpp"

namespace varko::core::testing {

inline transport::LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  EXPECT_TRUE(key.ok());
  auto identity = transport::LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
  EXPECT_TRUE(identity.ok());
  return *identity;
}

}  // namespace varko::core::testing
